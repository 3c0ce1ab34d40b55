/*
 * Turns file activity under one folder into an ordered list of steps, and turns a prefix of that
 * list into a folder as a power cut could leave it. SQLite calls pass through shim functions that
 * forward to the default VFS and then record what succeeded; other durable files report through a
 * trace object. Both find the current recorder through one global pointer, and the recorder's
 * mutex gives the steps of all threads a single order. Later, a builder replays the steps up to a
 * cut, keeping durable data and names apart from pending ones, and draws at random which of the
 * pending ones survive.
 */
#include "orvo_v2_local/durability/power_cut_disk.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/durable_file.h"

namespace orvo::test {
namespace {

// Sector borders are counted from the start of the file, not from the start of a write, so an
// unaligned write has short first and last pieces.
constexpr std::uint64_t kSector = 512;

// Set at the end of the recorder's construction and cleared when it is destroyed. The hooks are
// free functions or a global object that SQLite and the durable-file code may call from several
// threads, so they reach the recorder here, atomically.
std::atomic<DiskRecorder*> active_{nullptr};

// Null both when no recorder exists and after stop(), so one test in each hook covers both; the
// real file operation goes ahead either way.
DiskRecorder* recorder() {
  DiskRecorder* r = active_.load();
  return r && r->recording() ? r : nullptr;
}

// --- the SQLite VFS shim: the unix VFS, with every change of a file recorded.

sqlite3_vfs* real_vfs = nullptr;

// SQLite allocates szOsFile bytes and hands them over as an sqlite3_file. So base has to stay the
// first member for the cast in shim() to hold, and the default VFS's own file object lies directly
// behind this struct, where real() points.
struct ShimFile {
  sqlite3_file base;
  int inode;         // -1: not recorded
  bool folder_sync;  // a -wal or journal the unix VFS created: its first sync syncs the folder too
  std::string folder;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ShimFile* shim(sqlite3_file* f) {
  return reinterpret_cast<ShimFile*>(f);
}

// SQLite releases the memory without running C++ destructors, so the folder string is destroyed
// here by hand. Nothing may touch the ShimFile after that, which is why the result is taken first.
int shim_close(sqlite3_file* f) {
  const int rc = shim(f)->real()->pMethods ? shim(f)->real()->pMethods->xClose(shim(f)->real()) : SQLITE_OK;
  shim(f)->~ShimFile();
  return rc;
}
int shim_read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  return shim(f)->real()->pMethods->xRead(shim(f)->real(), data, amount, offset);
}
// Common to writes and truncations. A truncation passes null data and its new size as the offset,
// which is how apply_data_step reads it back. A file opened while nothing was recording keeps
// inode -1 and leaves no steps.
void record_data_step(sqlite3_file* f, DiskStep::Kind kind, sqlite3_int64 offset, const void* data, int amount) {
  DiskRecorder* r = recorder();
  if (!r || shim(f)->inode < 0) return;
  DiskStep s;
  s.kind = kind;
  s.inode = shim(f)->inode;
  s.offset = static_cast<std::uint64_t>(offset);
  if (data) s.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(amount));
  r->step(std::move(s));
}
// The real write runs first and a failed one leaves no step, so the list holds what the file
// system accepted, not what SQLite asked for.
int shim_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  const int rc = shim(f)->real()->pMethods->xWrite(shim(f)->real(), data, amount, offset);
  if (rc == SQLITE_OK) record_data_step(f, DiskStep::Write, offset, data, amount);
  return rc;
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) {
  const int rc = shim(f)->real()->pMethods->xTruncate(shim(f)->real(), size);
  if (rc == SQLITE_OK) record_data_step(f, DiskStep::Truncate, size, nullptr, 0);
  return rc;
}
int shim_sync(sqlite3_file* f, int flags) {
  const int rc = shim(f)->real()->pMethods->xSync(shim(f)->real(), flags);
  if (DiskRecorder* r = recorder(); r && rc == SQLITE_OK && shim(f)->inode >= 0) {
    DiskStep s;
    s.kind = DiskStep::Sync;
    s.inode = shim(f)->inode;
    r->step(std::move(s));
    // The file's Sync goes in before the folder's, so a cut can fall between them: the data is
    // then durable while the name may still be missing.
    if (shim(f)->folder_sync) {
      DiskStep d;
      d.kind = DiskStep::SyncFolder;
      d.path = shim(f)->folder;
      r->step(std::move(d));
    }
  }
  // Cleared even while nothing is recorded, because the default VFS has then done its one folder
  // sync and a later Sync must not claim another.
  if (rc == SQLITE_OK) shim(f)->folder_sync = false;
  return rc;
}
int shim_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return shim(f)->real()->pMethods->xFileSize(shim(f)->real(), size);
}
int shim_lock(sqlite3_file* f, int level) {
  return shim(f)->real()->pMethods->xLock(shim(f)->real(), level);
}
int shim_unlock(sqlite3_file* f, int level) {
  return shim(f)->real()->pMethods->xUnlock(shim(f)->real(), level);
}
int shim_check_reserved(sqlite3_file* f, int* out) {
  return shim(f)->real()->pMethods->xCheckReservedLock(shim(f)->real(), out);
}
int shim_file_control(sqlite3_file* f, int op, void* arg) {
  return shim(f)->real()->pMethods->xFileControl(shim(f)->real(), op, arg);
}
int shim_sector_size(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xSectorSize(shim(f)->real());
}
int shim_device_characteristics(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xDeviceCharacteristics(shim(f)->real());
}
int shim_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return shim(f)->real()->pMethods->xShmMap(shim(f)->real(), page, size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return shim(f)->real()->pMethods->xShmLock(shim(f)->real(), offset, n, flags);
}
void shim_shm_barrier(sqlite3_file* f) {
  shim(f)->real()->pMethods->xShmBarrier(shim(f)->real());
}
int shim_shm_unmap(sqlite3_file* f, int delete_flag) {
  return shim(f)->real()->pMethods->xShmUnmap(shim(f)->real(), delete_flag);
}
// Memory-mapped reads would bypass nothing we record, but the journal never
// turns them on; refusing keeps every read on xRead.
int shim_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int shim_unfetch(sqlite3_file*, sqlite3_int64, void*) {
  return SQLITE_OK;
}

// The entries are positional and must keep the order of sqlite3_io_methods. Version 3 tells SQLite
// that the shared-memory and fetch entries are present.
const sqlite3_io_methods kShimMethods = {
    3,
    shim_close,
    shim_read,
    shim_write,
    shim_truncate,
    shim_sync,
    shim_file_size,
    shim_lock,
    shim_unlock,
    shim_check_reserved,
    shim_file_control,
    shim_sector_size,
    shim_device_characteristics,
    shim_shm_map,
    shim_shm_lock,
    shim_shm_barrier,
    shim_shm_unmap,
    shim_fetch,
    shim_unfetch,
};

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = new (f) ShimFile{};
  // SQLite calls xClose on a file whose pMethods is set, even if the open failed. It stays null
  // until the real open succeeds, so the failure path below has to run the destructor itself.
  file->base.pMethods = nullptr;
  file->inode = -1;
  DiskRecorder* r = recorder();
  const bool recorded = r && name && r->under_root(name);
  // Must be asked before xOpen, which may create the file; afterwards a new journal would look
  // like an old one and its folder sync would go unrecorded.
  const bool existed = recorded && std::filesystem::exists(name);
  const int rc = real_vfs->xOpen(real_vfs, name, file->real(), flags, out_flags);
  if (rc != SQLITE_OK) {
    file->~ShimFile();
    return rc;
  }
  file->base.pMethods = &kShimMethods;
  if (recorded) {
    file->inode = r->open_file(name);
    // The mask keeps the file-type bits and drops the low byte, where SQLITE_OPEN_CREATE lies, so
    // that flag is tested on the unmasked value. A main database gets no folder_sync: its name
    // stays pending until something else syncs the same folder, such as the first sync of its new
    // -wal file.
    const int type = flags & 0x0FFFFF00;
    file->folder_sync = !existed && (flags & SQLITE_OPEN_CREATE) &&
                        (type & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL)) != 0;
    file->folder = folder_of(r->relative(name));
  }
  return rc;
}

// The Unlink is recorded before the SyncFolder, since a folder sync makes durable just the name
// steps that precede it. In the other order the deletion could still be undone by a cut after the
// call returned.
int shim_delete(sqlite3_vfs*, const char* name, int sync_folder) {
  const int rc = real_vfs->xDelete(real_vfs, name, sync_folder);
  DiskRecorder* r = recorder();
  if (rc == SQLITE_OK && r && r->under_root(name)) {
    r->step_on_path(DiskStep::Unlink, name);
    if (sync_folder) {
      DiskStep d;
      d.kind = DiskStep::SyncFolder;
      d.path = folder_of(r->relative(name));
      r->step(std::move(d));
    }
  }
  return rc;
}

int shim_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int shim_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, size, out);
}
void* shim_dl_open(sqlite3_vfs*, const char* name) {
  return real_vfs->xDlOpen(real_vfs, name);
}
void shim_dl_error(sqlite3_vfs*, int size, char* out) {
  real_vfs->xDlError(real_vfs, size, out);
}
void (*shim_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void shim_dl_close(sqlite3_vfs*, void* handle) {
  real_vfs->xDlClose(real_vfs, handle);
}
int shim_randomness(sqlite3_vfs*, int size, char* out) {
  return real_vfs->xRandomness(real_vfs, size, out);
}
int shim_sleep(sqlite3_vfs*, int micros) {
  return real_vfs->xSleep(real_vfs, micros);
}
int shim_current_time(sqlite3_vfs*, double* out) {
  return real_vfs->xCurrentTime(real_vfs, out);
}
int shim_last_error(sqlite3_vfs*, int size, char* out) {
  return real_vfs->xGetLastError(real_vfs, size, out);
}
int shim_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

// SQLite keeps the pointer it is given at registration, so this object has static storage and
// outlives each recorder.
sqlite3_vfs shim_vfs{};

void install_vfs() {
  // A later recorder in the same process registers the finished shim again. The default VFS is
  // looked up once, so the shim can't find itself as the default and forward to itself.
  if (real_vfs) {
    sqlite3_vfs_register(&shim_vfs, 1);
    return;
  }
  sqlite3_initialize();
  real_vfs = sqlite3_vfs_find(nullptr);
  // xCurrentTimeInt64 exists from version 2 on, and the shim forwards to it without a further
  // test.
  if (!real_vfs || real_vfs->iVersion < 2) throw std::runtime_error("no usable default SQLite VFS");
  shim_vfs.iVersion = 2;
  // Room for both objects: the ShimFile and, behind it, the default VFS's file.
  shim_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + real_vfs->szOsFile;
  shim_vfs.mxPathname = real_vfs->mxPathname;
  shim_vfs.zName = "orvo-power-cut";
  shim_vfs.xOpen = shim_open;
  shim_vfs.xDelete = shim_delete;
  shim_vfs.xAccess = shim_access;
  shim_vfs.xFullPathname = shim_full_pathname;
  shim_vfs.xDlOpen = shim_dl_open;
  shim_vfs.xDlError = shim_dl_error;
  shim_vfs.xDlSym = shim_dl_sym;
  shim_vfs.xDlClose = shim_dl_close;
  shim_vfs.xRandomness = shim_randomness;
  shim_vfs.xSleep = shim_sleep;
  shim_vfs.xCurrentTime = shim_current_time;
  shim_vfs.xGetLastError = shim_last_error;
  shim_vfs.xCurrentTimeInt64 = shim_current_time_int64;
  // The 1 makes the shim the default, so connections opened without naming a VFS go through it.
  sqlite3_vfs_register(&shim_vfs, 1);
}

// --- the durable-file trace.

class Trace : public platform::DurableFileTrace {
 public:
  void created(const std::filesystem::path& file) override {
    if (DiskRecorder* r = recorder(); r && r->under_root(file)) r->open_file(file);
  }
  // The name must be known already, from created() or the constructor's scan, for the step to
  // carry the file's inode.
  void wrote(const std::filesystem::path& file, std::uint64_t offset, std::string_view bytes) override {
    if (DiskRecorder* r = recorder(); r && r->under_root(file)) {
      DiskStep s;
      s.kind = DiskStep::Write;
      s.inode = r->inode_of(r->relative(file));
      s.offset = offset;
      s.bytes = std::string(bytes);
      r->step(std::move(s));
    }
  }
  void synced(const std::filesystem::path& file) override {
    if (DiskRecorder* r = recorder(); r && r->under_root(file)) {
      DiskStep s;
      s.kind = DiskStep::Sync;
      s.inode = r->inode_of(r->relative(file));
      r->step(std::move(s));
    }
  }
  void synced_folder(const std::filesystem::path& folder) override {
    // under_root rejects the root itself, so a made-up child name stands in for the folder and
    // folder_of takes it off again: the root gives "x" and then "", while "journal" gives
    // "journal/x" and then "journal".
    if (DiskRecorder* r = recorder(); r && r->under_root(folder / "x")) {
      DiskStep s;
      s.kind = DiskStep::SyncFolder;
      s.path = folder_of(r->relative(folder / "x"));
      r->step(std::move(s));
    }
  }
  // The inode is left unset here; DiskRecorder::step looks it up and moves the name under one
  // lock.
  void renamed(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (DiskRecorder* r = recorder(); r && r->under_root(from)) {
      DiskStep s;
      s.kind = DiskStep::Rename;
      s.path = r->relative(from);
      s.to = r->relative(to);
      r->step(std::move(s));
    }
  }
  void removed(const std::filesystem::path& file) override {
    if (DiskRecorder* r = recorder(); r && r->under_root(file)) r->step_on_path(DiskStep::Unlink, file);
  }
};

Trace trace_;

// A write past the end fills the gap with zeros, which happens when an earlier write that would
// have grown the file was lost. With 100 bytes held, 10 bytes at offset 200 give 210 bytes, of
// which 100 to 199 are zero.
void apply_data_step(std::string& content, const DiskStep& s) {
  if (s.kind == DiskStep::Truncate) {
    content.resize(s.offset);
    return;
  }
  if (content.size() < s.offset + s.bytes.size()) content.resize(s.offset + s.bytes.size(), '\0');
  std::memcpy(content.data() + s.offset, s.bytes.data(), s.bytes.size());
}

// Some of the write's sectors only, the rest of the file as it was.
void apply_torn_write(std::string& content, const DiskStep& s, std::mt19937_64& random) {
  std::uint64_t begin = s.offset;
  const std::uint64_t end = s.offset + s.bytes.size();
  while (begin < end) {
    // A write of 100 bytes at offset 500 splits at 512 into pieces of 12 and 88 bytes, and each is
    // kept or dropped on its own. A dropped last piece also leaves the file shorter if the write
    // would have extended it.
    const std::uint64_t piece_end = std::min(end, (begin / kSector + 1) * kSector);
    if (random() % 2 == 0) {
      DiskStep piece;
      piece.kind = DiskStep::Write;
      piece.offset = begin;
      piece.bytes = s.bytes.substr(begin - s.offset, piece_end - begin);
      apply_data_step(content, piece);
    }
    begin = piece_end;
  }
}

}  // namespace

// A name directly in the root gives the empty string, and that is the key under which the root's
// own name steps and syncs are kept.
std::string folder_of(const std::string& relative_path) {
  const auto slash = relative_path.rfind('/');
  return slash == std::string::npos ? std::string() : relative_path.substr(0, slash);
}

DiskRecorder::DiskRecorder(std::filesystem::path root) : root_(std::filesystem::absolute(std::move(root))) {
  // Files already there count as made, written and synced, names included,
  // before the run (SQLite's -shm file is memory, never a file of the state).
  std::set<std::string> folders;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    const std::string name = relative(entry.path());
    if (!entry.is_regular_file() || name.ends_with("-shm")) continue;
    const int inode = open_file(entry.path());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    DiskStep write;
    write.kind = DiskStep::Write;
    write.inode = inode;
    write.bytes = content.str();
    step(std::move(write));
    DiskStep sync;
    sync.kind = DiskStep::Sync;
    sync.inode = inode;
    step(std::move(sync));
    folders.insert(folder_of(name));
  }
  // Comes after all the files, so a single sync per folder covers each Create recorded for it
  // above.
  for (const std::string& folder : folders) {
    DiskStep sync;
    sync.kind = DiskStep::SyncFolder;
    sync.path = folder;
    step(std::move(sync));
  }
  // Taken before the hooks go live, so no step of the run can land below it. One existing file
  // gives Create, Write, Sync and SyncFolder, so the value is 4, and a cut at 4 applies steps 0 to
  // 3.
  first_cut_ = steps_.size();
  install_vfs();
  active_.store(this);
  platform::set_durable_file_trace(&trace_);
}

// The hooks are cut off before the shim is unregistered. Connections still open keep working, as
// the shim's method table and VFS are static and merely find no recorder.
DiskRecorder::~DiskRecorder() {
  platform::set_durable_file_trace(nullptr);
  active_.store(nullptr);
  sqlite3_vfs_unregister(&shim_vfs);
}

// Silences the hooks through recorder(). mark() and direct calls of step() don't look at the flag
// and still add to the list.
void DiskRecorder::stop() {
  std::lock_guard lock(mutex_);
  recording_ = false;
}

// The returned index compares directly with a cut: a cut at n applies steps 0 to n-1, so the mark
// lies before it exactly when its index is less than n.
std::size_t DiskRecorder::mark(const std::string& text) {
  DiskStep s;
  s.kind = DiskStep::Mark;
  s.bytes = text;
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(s));
  return steps_.size() - 1;
}

std::vector<DiskStep> DiskRecorder::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

bool DiskRecorder::under_root(const std::filesystem::path& path) const {
  const std::string text = std::filesystem::absolute(path).lexically_normal().string();
  const std::string root = root_.lexically_normal().string();
  // The slash test keeps a sibling with the same beginning out: for root /t/a, /t/ab/f matches the
  // prefix but has b where the slash must be. The root itself fails the size test.
  return text.size() > root.size() && text.compare(0, root.size(), root) == 0 && text[root.size()] == '/';
}

// Gives the key used in names_ and in the steps. Normalising makes two spellings of a path, such
// as journal/../config.json and config.json, meet in one entry; symbolic links are not resolved.
std::string DiskRecorder::relative(const std::filesystem::path& path) const {
  return std::filesystem::absolute(path).lexically_normal().lexically_relative(root_.lexically_normal()).string();
}

int DiskRecorder::inode_of(const std::string& relative_path) {
  std::lock_guard lock(mutex_);
  const auto it = names_.find(relative_path);
  return it == names_.end() ? -1 : it->second;
}

// A name the recorder has not seen made (SQLite's database file is made
// private by the journal before SQLite opens it) counts as made now.
int DiskRecorder::open_file(const std::filesystem::path& path) {
  const std::string name = relative(path);
  std::lock_guard lock(mutex_);
  if (const auto it = names_.find(name); it != names_.end()) return it->second;
  // Numbers are the recorder's own and are not reused, so a file deleted and made again under the
  // same name is a new inode and can't inherit the old one's contents.
  const int inode = next_inode_++;
  names_[name] = inode;
  DiskStep s;
  s.kind = DiskStep::Create;
  s.inode = inode;
  s.path = name;
  steps_.push_back(std::move(s));
  return inode;
}

void DiskRecorder::step(DiskStep s) {
  std::lock_guard lock(mutex_);
  // The live names change under the same lock that appends the step, so both agree on the order.
  // If config.json is inode 0 and its temporary file inode 1, config.json then maps to 1 and inode
  // 0 has no name. A rename of an unknown name leaves no step.
  if (s.kind == DiskStep::Rename) {
    const auto it = names_.find(s.path);
    if (it == names_.end()) return;
    s.inode = it->second;
    names_[s.to] = s.inode;
    names_.erase(s.path);
  }
  steps_.push_back(std::move(s));
}

void DiskRecorder::step_on_path(DiskStep::Kind kind, const std::filesystem::path& path) {
  const std::string name = relative(path);
  std::lock_guard lock(mutex_);
  const auto it = names_.find(name);
  // A name the recorder doesn't know leaves no step, since there is no inode to give it.
  if (it == names_.end()) return;
  DiskStep s;
  s.kind = kind;
  s.inode = it->second;
  s.path = name;
  if (kind == DiskStep::Unlink) names_.erase(it);
  steps_.push_back(std::move(s));
}

// Replays on a plain map what the recorder did to its live names. It serves both the durable
// names, when a folder is synced, and the copy that write_state changes for a single state.
void CutStateBuilder::apply_name_step(std::map<std::string, int>& names, const DiskStep& s) {
  switch (s.kind) {
    case DiskStep::Create:
      names[s.path] = s.inode;
      break;
    case DiskStep::Rename:
      names.erase(s.path);
      names[s.to] = s.inode;
      break;
    case DiskStep::Unlink:
      names.erase(s.path);
      break;
    default:
      break;
  }
}

// Work continues from next_, so cuts must be visited in ascending order; a smaller cut changes
// nothing. The pending lists hold indexes into steps_, which is a reference, so the caller's
// vector must outlive the builder unchanged.
void CutStateBuilder::advance_to(std::size_t cut) {
  for (; next_ < cut && next_ < steps_.size(); ++next_) {
    const DiskStep& s = steps_[next_];
    switch (s.kind) {
      case DiskStep::Create:
      case DiskStep::Rename:
      case DiskStep::Unlink:
        // Looking the inode up is enough to enter it with empty contents, for a file that is
        // created but not written.
        inodes_[s.inode];
        folders_[folder_of(s.path)].pending.push_back(next_);
        break;
      case DiskStep::Write:
      case DiskStep::Truncate:
        inodes_[s.inode].pending.push_back(next_);
        break;
      case DiskStep::Sync: {
        Inode& inode = inodes_[s.inode];
        // Pending steps are applied in the order they were made, so where writes overlap the later
        // one wins.
        for (const std::size_t i : inode.pending) apply_data_step(inode.durable, steps_[i]);
        inode.pending.clear();
        break;
      }
      case DiskStep::SyncFolder: {
        Folder& folder = folders_[s.path];
        for (const std::size_t i : folder.pending) apply_name_step(folder.durable, steps_[i]);
        folder.pending.clear();
        break;
      }
      case DiskStep::Mark:
        break;
    }
  }
}

void CutStateBuilder::write_state(const std::filesystem::path& folder, std::mt19937_64& random,
                                  bool keep_everything) const {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // How much of the unsynced work reached the disk varies from state to
  // state, so both nearly-everything and nearly-nothing cuts come up.
  const double keep = keep_everything ? 1.0 : std::uniform_real_distribution<double>(0, 1)(random);
  const auto kept = [&] { return keep_everything || std::uniform_real_distribution<double>(0, 1)(random) < keep; };

  // Contents are settled per inode before any name is looked at, and independently of the names.
  // That is how a rename can survive while the renamed file's data is lost.
  std::map<int, std::string> contents;
  for (const auto& [id, inode] : inodes_) {
    std::string content = inode.durable;
    for (const std::size_t i : inode.pending) {
      // Each step is drawn separately, so a later write can survive an earlier one that was lost.
      // With keep_everything no random number is drawn anywhere in this function, so the
      // generator's state doesn't matter then.
      if (!kept()) continue;
      const DiskStep& s = steps_[i];
      // About one in four of the surviving writes is torn; a truncation either happens whole or
      // not at all.
      if (!keep_everything && s.kind == DiskStep::Write && random() % 4 == 0) {
        apply_torn_write(content, s, random);
      } else {
        apply_data_step(content, s);
      }
    }
    contents[id] = std::move(content);
  }
  for (const auto& [name, f] : folders_) {
    std::map<std::string, int> names = f.durable;
    // Name steps survive as a prefix, not one by one. With Create f.tmp and Rename to f pending,
    // the lengths 0, 1 and 2 are equally likely: no trace of the replacement, f.tmp beside the old
    // f, or the new f alone.
    const std::size_t prefix =
        keep_everything ? f.pending.size() : std::uniform_int_distribution<std::size_t>(0, f.pending.size())(random);
    for (std::size_t i = 0; i < prefix; ++i) apply_name_step(names, steps_[f.pending[i]]);
    const std::filesystem::path target = name.empty() ? folder : folder / name;
    std::filesystem::create_directories(target);
    for (const auto& [path, inode] : names) {
      std::ofstream out(folder / path, std::ios::binary | std::ios::trunc);
      const std::string& content = contents[inode];
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (!out) throw std::runtime_error("cannot write the cut state " + (folder / path).string());
    }
  }
}

}  // namespace orvo::test
