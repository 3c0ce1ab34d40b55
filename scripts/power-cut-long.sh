#!/usr/bin/env bash
# The long power-cut run: many seeds, longer recorded runs and more cut states
# per seed than the test command checks. A failing seed is printed with its
# faults; replay it with
#   ORVO_POWER_CUT_SEED=N build/default/bin/power_cut_tests --gtest_filter='PowerCut.*Surviv*'
# usage: scripts/power-cut-long.sh [SEEDS [STATES_PER_SEED [STEPS_PER_RUN]]]
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-50}
states=${2:-50000}
steps=${3:-400}
first=${ORVO_POWER_CUT_FIRST_SEED:-1000}

cmake --build build/default -j 4 --target power_cut_tests >/dev/null
total=0
failed=0
for ((seed = first; seed < first + seeds; seed++)); do
  if out=$(ORVO_POWER_CUT_SEED=$seed ORVO_POWER_CUT_STATES=$states ORVO_POWER_CUT_STEPS=$steps \
    build/default/bin/power_cut_tests --gtest_filter='PowerCut.*Surviv*' 2>&1); then
    :
  else
    failed=$((failed + 1))
    echo "$out" | grep -E '^seed|^  ' || echo "$out" | tail -20
  fi
  checked=$(echo "$out" | awk '/ cut states checked$/ {n += $1} END {print n + 0}')
  total=$((total + ${checked:-0}))
  echo "seed $seed: ${checked:-0} cut states checked"
done
echo "$total cut states checked over $seeds seeds, $failed seeds with faults"
[[ $failed -eq 0 ]]
