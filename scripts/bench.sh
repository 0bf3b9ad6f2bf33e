#!/usr/bin/env bash
# Runs every benchmark program of a build folder. Each program times its subject beside its peer
# on the same machine:
#   agent_json_bench             json::Reader beside nlohmann::json::parse of the same texts
#   bootstrapper_settings_bench  the "Settings" resource beside nlohmann::json::parse
#   core_job_bench               job-graph validation as graphs grow (the time per job is flat)
#   core_pipe_bench              named-pipe exchanges beside a plain Unix-domain stream
#   agent_client_bench           the agent client beside libcurl
#   archive_codec_bench          Decompress of zlib units beside zlib's own inflate
#   archive_files_bench          extraction beside zlib's inflate and bsdtar, name lookups beside
#                                std::unordered_map, open and extraction memory
#   archive_patch_bench          patch application beside Debian's bspatch (time and peak memory,
#                                10-200 MB targets), chunk-MD5-checked reads beside plain reads
#   archive_write_bench          archive creation beside zip -r, and adding one file to archives
#                                of 1 MiB to 1 GiB
#   window_bench                 start to the first drawn screen and idle CPU of the window,
#                                beside a GTK window that draws one image (under Xvfb)
#   core_hash_bench              the digests; `openssl speed -bytes 1048576 md5 sha1` gives the
#                                reference figures
#   streamed_download_bench      a 1 GiB streamed download into a partial file beside curl (one
#                                server) and aria2c -x8 (eight servers)
#   agent_download_bench         the update handler's download of a missing agent's 256 MiB
#                                archive (block by block, split layout) beside curl -o
set -euo pipefail
build=${1:-build/release}
shopt -s nullglob
found=0
for b in "$build"/bin/*_bench; do
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ "$found" = 1 ] || echo "bench.sh: no benchmarks in $build/bin"
