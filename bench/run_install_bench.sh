#!/usr/bin/env bash
# Install and verify benchmark: our install (folder store and nginx on loopback), our
# verification, and the reference tools on the same bytes, side by side in one run.
#
#   bench/run_install_bench.sh [--data DIR] [--mib N] [--runs N] [--warm] [--clean]
#
#   --data DIR  where the build, the stores and the installs go (default /work/benchdata/install);
#               keep it outside the repository, it needs about seven times the build size
#   --mib N     size of the synthetic build in MiB (default 2048)
#   --runs N    rounds of every measurement; the table shows medians (default 3)
#   --warm      leave the page cache alone (default: drop it before every timed step, which
#               needs root; without root the run falls back to warm and says so)
#   --clean     delete DIR at the end
#
# Environment: BUILD (default build/bench under the repository), built with
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/bench install_driver publish
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$repo/build/bench}
data=/work/benchdata/install
mib=2048
runs=3
warm=0
clean=0
while [ $# -gt 0 ]; do
  case $1 in
    --data) data=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --warm) warm=1; shift ;;
    --clean) clean=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

driver=$build/bench/install_driver
publish=$build/tests/support/publish
for tool in "$driver" "$publish"; do
  [ -x "$tool" ] || { echo "missing $tool: build the install_driver and publish targets in $build" >&2; exit 1; }
done
for tool in /usr/bin/time casync zstd openssl; do
  command -v "$tool" > /dev/null || { echo "missing $tool (apt-get install time casync zstd openssl)" >&2; exit 1; }
done

if [ "$warm" = 0 ] && ! { sync && echo 3 > /proc/sys/vm/drop_caches; } 2> /dev/null; then
  echo "cannot drop the page cache (not root?): every step runs warm" >&2
  warm=1
fi
cache_mode=$([ "$warm" = 1 ] && echo warm || echo cold)

mkdir -p "$data"
need_kib=$((mib * 1024 * 7))
avail_kib=$(df -Pk "$data" | awk 'NR == 2 { print $4 }')
if [ ! -e "$data/tree" ] && [ "$avail_kib" -lt "$need_kib" ]; then
  echo "not enough room in $data: $((avail_kib / 1024)) MiB free, about $((need_kib / 1024)) MiB needed" >&2
  exit 1
fi

tree=$data/tree
store=$data/store
castr=$data/casync.castr
caidx=$data/casync.caidx
logs=$data/logs
raw=$data/raw.txt
mkdir -p "$logs"
: > "$raw"

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# ---- the build and its stores (made once, kept between invocations) ----------------------

# Each is marked done beside it (not inside: the marker would become part of the build).
if [ ! -e "$tree.done" ] || [ "$(cat "$tree.done")" != "$mib" ]; then
  rm -rf "$tree" "$tree.done" "$store.done" "$caidx"
  echo "generating a $mib MiB build in $tree"
  "$driver" generate "$tree" --mib "$mib"
  echo "$mib" > "$tree.done"
fi
if [ ! -e "$store.done" ]; then
  rm -rf "$store"
  echo "publishing it into $store"
  t0=$(now)
  "$publish" --store "$store" --build-id bench-1 --channel stable --seq 1 --compress all "$tree" | tee "$logs/publish.out"
  echo "publish_s $(secs "$t0" "$(now)")" >> "$logs/publish.out"
  touch "$store.done"
fi
if [ ! -e "$caidx" ]; then
  rm -rf "$castr"
  echo "casync make of the same tree into $castr"
  t0=$(now)
  casync make --store="$castr" --digest=sha256 --compression=zstd "$data/casync-new.caidx" "$tree"
  echo "casync_make_s $(secs "$t0" "$(now)")" > "$logs/casync-make.out"
  mv "$data/casync-new.caidx" "$caidx"
fi

# ---- measuring ------------------------------------------------------------------------------

# Brings the inputs of the next step into the state that every step starts from.
settle() {
  sync
  if [ "$warm" = 0 ]; then
    echo 3 > /proc/sys/vm/drop_caches
  else
    for dir in "$@"; do find "$dir" -type f -print0 | xargs -0 -r cat > /dev/null; done
  fi
}

# timed NAME COMMAND...: wall time to return, wall time including a final sync (so that a tool
# that leaves its writes in the page cache pays for them like one that flushes), peak RSS.
timed() {
  local name=$1
  shift
  local log=$logs/$name.$round
  local t0 t1 t2
  t0=$(now)
  if ! /usr/bin/time -v -o "$log.time" "$@" > "$log.out" 2> "$log.err"; then
    echo "$name failed:" >&2
    cat "$log.err" "$log.out" >&2
    exit 1
  fi
  t1=$(now)
  sync
  t2=$(now)
  {
    echo "$name wall $(secs "$t0" "$t1")"
    echo "$name synced $(secs "$t0" "$t2")"
    echo "$name rss_kib $(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log.time")"
  } >> "$raw"
}

inst=$data/inst-folder
inst_http=$data/inst-http
casync_out=$data/casync-out
zst_list=$data/zst.list
bin_list=$data/bin.list
(cd "$store" && find ue5/chunks -name '*.zst' -print0 | sort -z) > "$zst_list"
(cd "$store" && find ue5/chunks -name '*.bin' -print0 | sort -z) > "$bin_list"

serve_out=$data/serve.url
"$driver" serve "$store" > "$serve_out" 2> "$logs/serve.err" &
serve_pid=$!
trap 'kill "$serve_pid" 2> /dev/null; wait "$serve_pid" 2> /dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$serve_out" ] && break; sleep 0.1; done
url=$(head -n1 "$serve_out")
[ -n "$url" ] || { echo "nginx did not start: $(cat "$logs/serve.err")" >&2; exit 1; }

for round in $(seq "$runs"); do
  echo "round $round of $runs ($cache_mode cache)"

  rm -rf "$inst"
  settle "$store"
  timed install-folder "$driver" install --store "$store" --root "$inst" --workers 8

  settle "$inst"
  timed verify "$driver" verify --root "$inst"

  settle "$inst"
  timed sha256 bash -c 'cd "$1" && find . -path ./.corbelwick -prune -o -type f -print0 | xargs -0 -r openssl dgst -sha256 > /dev/null' _ "$inst"

  rm -rf "$inst_http"
  settle "$store"
  timed install-http "$driver" install --store "$url" --root "$inst_http" --workers 8

  settle "$store"
  timed decode bash -c 'cd "$1" && xargs -0 -r zstd -d -q -c < "$2" > /dev/null && xargs -0 -r cat < "$3" > /dev/null' _ \
    "$store" "$zst_list" "$bin_list"

  rm -rf "$casync_out"
  settle "$castr"
  timed casync-extract casync extract --store="$castr" --seed-output=no --reflink=no "$caidx" "$casync_out"
done

# The casync copy must be the same tree, or the comparison means nothing.
cmp_tree() { (cd "$1" && find . -path ./.corbelwick -prune -o -type f -printf '%p %s\n' | sort); }
if ! diff <(cmp_tree "$tree") <(cmp_tree "$casync_out") > /dev/null; then
  echo "casync extract did not give the same files and sizes" >&2
  exit 1
fi
if ! diff <(cmp_tree "$tree") <(cmp_tree "$inst_http") > /dev/null; then
  echo "the HTTP install did not give the same files and sizes" >&2
  exit 1
fi

# ---- the table ------------------------------------------------------------------------------

median() {  # median of metric $2 of step $1 over the rounds
  awk -v n="$1" -v m="$2" '$1 == n && $2 == m { print $3 }' "$raw" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
field() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }  # value of key $2 in the driver output $1
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mbs() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / 1e6 / s }'; }
mib_of() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

out=$logs/install-folder.1.out
build_bytes=$(field "$out" build_bytes)
files=$(field "$out" files)
chunks=$(field "$out" download_chunks)
stored=$(field "$out" download_bytes)
zst_count=$(tr -cd '\0' < "$zst_list" | wc -c)
bin_count=$(tr -cd '\0' < "$bin_list" | wc -c)
manifest_json=$(zcat "$store"/ue5/builds/win-x64/bench-1/manifest.json.gz | wc -c)
mem_target_kib=$(((8 * 32 + 64) * 1024 + manifest_json / 1024))

for step in install-folder install-http; do
  for phase in prepare_s download_s assemble_s commit_s; do
    for round in $(seq "$runs"); do
      echo "$step-$phase wall $(field "$logs/$step.$round.out" "$phase")" >> "$raw"
    done
  done
done

inst_f=$(median install-folder wall); inst_fs=$(median install-folder synced)
inst_h=$(median install-http wall); inst_hs=$(median install-http synced)
cas=$(median casync-extract wall); cas_s=$(median casync-extract synced)
dec=$(median decode wall)
ver=$(median verify wall)
sha=$(median sha256 wall)

disk=$(lsblk -dno NAME,ROTA,SIZE "$(df -P "$data" | awk 'NR == 2 { print $1 }')" 2> /dev/null |
  awk '{ printf "%s, %s, %s", $1, ($2 == 1 ? "rotational flag set (virtual disk)" : "non-rotational"), $3 }')
fs_type=$(df -PT "$data" | awk 'NR == 2 { print $2 }')

{
  echo "Machine: $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)), $(free -g | awk '/Mem:/ { print $2 }') GiB RAM, disk ${disk:-unknown} ($fs_type). Page cache: $cache_mode before every step. Medians of $runs rounds."
  echo
  echo "Build: $files files, $((build_bytes / 1048576)) MiB; $chunks chunks of at most 1 MiB, $((stored / 1048576)) MiB stored ($zst_count zstd, $bin_count raw); manifest $((manifest_json / 1024)) KiB of JSON."
  echo
  echo "| step | wall s | with sync s | MB/s | peak RSS MiB |"
  echo "|---|---:|---:|---:|---:|"
  for step in install-folder install-http verify sha256 decode casync-extract; do
    w=$(median "$step" wall)
    case $step in
      install-folder) label="install, folder store, 8 workers" ;;
      install-http) label="install, nginx on loopback (HTTP), 8 workers" ;;
      verify) label="verify_install" ;;
      sha256) label="openssl dgst -sha256 of the installed files" ;;
      decode) label="zstd -d of the stored .zst chunks + cat of the .bin ones (to /dev/null)" ;;
      casync-extract) label="casync extract into an empty folder" ;;
    esac
    echo "| $label | $w | $(median "$step" synced) | $(mbs "$build_bytes" "$w") | $(mib_of "$(median "$step" rss_kib)") |"
  done
  echo
  echo "Install breakdown (median s): "
  echo
  echo "| store | channel check | download | assembly | commit |"
  echo "|---|---:|---:|---:|---:|"
  for step in install-folder install-http; do
    echo "| ${step#install-} | $(median "$step-prepare_s" wall) | $(median "$step-download_s" wall) | $(median "$step-assemble_s" wall) | $(median "$step-commit_s" wall) |"
  done
  echo
  echo "| ratio | value | target |"
  echo "|---|---:|---|"
  echo "| install (folder) / casync extract, as returned | $(ratio "$inst_f" "$cas") | below 1 |"
  echo "| install (folder) / casync extract, both with sync | $(ratio "$inst_fs" "$cas_s") | below 1 |"
  echo "| install (HTTP) / casync extract, as returned | $(ratio "$inst_h" "$cas") | below 1 |"
  echo "| install (HTTP) / casync extract, both with sync | $(ratio "$inst_hs" "$cas_s") | below 1 |"
  echo "| install (folder) / decode floor | $(ratio "$inst_f" "$dec") | |"
  echo "| install (HTTP) / decode floor | $(ratio "$inst_h" "$dec") | |"
  echo "| verify / openssl dgst -sha256 | $(ratio "$ver" "$sha") | at most 1.1 |"
  echo "| peak RSS (folder, HTTP) / memory target $(mib_of "$mem_target_kib") MiB | $(ratio "$(median install-folder rss_kib)" "$mem_target_kib"), $(ratio "$(median install-http rss_kib)" "$mem_target_kib") | below 1 |"
} | tee "$data/results.md"

echo
echo "raw figures: $raw; logs: $logs; table: $data/results.md"
if [ "$clean" = 1 ]; then
  kill "$serve_pid" 2> /dev/null || true
  wait "$serve_pid" 2> /dev/null || true
  rm -rf "$data"
fi
