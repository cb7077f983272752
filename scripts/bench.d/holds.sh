# Holds at scale, sourced by scripts/bench (bash): a build tool's burst of wrapped commands that
# register at once and later end at once, 100 and 1000 of them, against the running application.
#
#   bench_holds                 starts the application, measures, quits it
#
# Rows: for each burst, the time until the last hold is answered, `status` while it runs, the time
# from all of them ending until `status` lists none, and `status` meanwhile; the 1000-hold rows give
# their ratio to the 100-hold ones (paired, round by round).

bench_holds() {
  bench_app_start || return 1
  local figures
  figures=$("$BENCH_PY" "$BENCH_HELPER" holds --socket "$VW_SOCKET" --token "$VW_DATA_DIR/ctl.token" \
    --small 100 --large 1000 --rounds "$BENCH_ROUNDS") || { bench_app_stop; return 1; }
  bench_app_stop
  local f
  read -r -a f <<<"$figures"
  # 8 groups of median min max, the ratios of the bursts and of the releases, then how many holds
  # of all the rounds' bursts were hung up on without an answer.
  local lost_small="" lost_large=""
  ((f[26] == 0)) || lost_small=" ($((f[26])) of $((100 * BENCH_ROUNDS)) unanswered)"
  ((f[27] == 0)) || lost_large=" ($((f[27])) of $((1000 * BENCH_ROUNDS)) unanswered)"
  bench_row 'burst of 100 holds: until the last is answered' "${f[0]} ms" "${f[1]} ms" "${f[2]} ms" "—$lost_small"
  bench_row '`status` during the burst of 100' "${f[3]} ms" "${f[4]} ms" "${f[5]} ms" "—"
  bench_row 'the 100 ending at once: until `status` lists none' "${f[6]} ms" "${f[7]} ms" "${f[8]} ms" "—"
  bench_row '`status` while the 100 end' "${f[9]} ms" "${f[10]} ms" "${f[11]} ms" "—"
  bench_row 'burst of 1000 holds: until the last is answered' "${f[12]} ms" "${f[13]} ms" "${f[14]} ms" \
    "${f[24]} × the burst of 100$lost_large"
  bench_row '`status` during the burst of 1000' "${f[15]} ms" "${f[16]} ms" "${f[17]} ms" "—"
  bench_row 'the 1000 ending at once: until `status` lists none' "${f[18]} ms" "${f[19]} ms" "${f[20]} ms" \
    "${f[25]} × the 100 ending"
  bench_row '`status` while the 1000 end' "${f[21]} ms" "${f[22]} ms" "${f[23]} ms" "—"
}
