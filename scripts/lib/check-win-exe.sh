#!/usr/bin/env bash
# check-win-exe.sh EXE: fails unless EXE imports only DLLs that every
# Windows has (the program is meant to run from its folder alone), and unless
# it carries its icon and a version resource of the project's version.
set -euo pipefail
exe=$1
version=$(sed -n 's/^project(OrvoAttendance VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|imm32|winmm|ws2_32|crypt32|bcrypt|secur32|uxtheme|shcore|dwmapi|shlwapi|version|netapi32|userenv|wtsapi32|setupapi|iphlpapi|dnsapi|normaliz|wldap32|authz|d3d9|d3d11|dxgi|dwrite|d2d1|opengl32|comctl32|api-ms-win-[a-z0-9-]+|msvcrt|ucrtbase)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
foreign=$(grep -Ev "$system_dlls" <<<"$imports" || true)
if [ -n "$foreign" ]; then
  echo "check-win-exe: $exe needs DLLs Windows does not have: $(tr '\n' ' ' <<<"$foreign")" >&2
  exit 1
fi
echo "   imports: $(tr '\n' ' ' <<<"$imports")"
# The resource types at the top of the tree: RT_GROUP_ICON (14), RT_VERSION (16).
types=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n '/The .rsrc Resource Directory section/,$p' |
  sed -n 's/^[0-9a-f]*   Entry: ID: \(0x[0-9a-f]*\),.*/\1/p')
for type in 0x00000e 0x000010; do
  if ! grep -qx "$type" <<<"$types"; then
    echo "check-win-exe: $exe lacks the resource type $type (14: icon group, 16: version)" >&2
    exit 1
  fi
done
python3 - "$exe" "$version" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
major, minor, patch = (int(v) for v in sys.argv[2].split("."))
# VS_FIXEDFILEINFO: its signature, the structure version, then the file version.
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("check-win-exe: %s has no version resource" % sys.argv[1])
ms, ls = struct.unpack_from("<II", data, at + 8)
if (ms >> 16, ms & 0xFFFF, ls >> 16) != (major, minor, patch):
    sys.exit("check-win-exe: version resource %d.%d.%d, not %s" % (ms >> 16, ms & 0xFFFF, ls >> 16, sys.argv[2]))
if "ProductVersion\0".encode("utf-16le") + b"\0\0" not in data and "ProductVersion".encode("utf-16le") not in data:
    sys.exit("check-win-exe: no ProductVersion string")
print("   version resource %s" % sys.argv[2])
PY
