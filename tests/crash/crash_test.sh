#!/usr/bin/env bash
# Crash rounds of migration, recall, move-on-modify and the flip (run by e2eenv, inside its
# private network namespace).
#
# Each kill hits kivagents with SIGKILL at one point of a run (the table below, taken in turn),
# checks what the kill left, lets a writer change some files and restarts the agent; each round
# of kills ends with a migration, a recall of everything and a recall again, checked after each.
# The kill points are found from outside: lmqsim holds the requests of one service (its
# request log shows them as they arrive), stubs appear on the secondary, primaries go, or
# wuqfs kills the agent at an operation of its choosing.
#
# A move-on-modify kill first migrates every file and recalls it with lmqsim keeping its copy
# (its deletes answered, not made), so that each recalled file names a file lmqsim holds, then
# asks to re-stub one file (Handler.FileStatusHandlerV2, with lmqsim's chunk list), which the
# writer may have changed first. A flip kill sets up a shadow pair (the shadow volume
# VOL1_SHADOW with files of its own under sh/, never migrated; the pxt markers), recalls
# everything, and runs Handler.PXTToKIVMigrationHandler with a writer appending to the shadow
# files the whole time; after the kill and the restart the flip runs again to its end. After a
# flip kill each shadow file's newest bytes (every append the writer saw acknowledged while the
# file still had its name) are on the shadow or the primary; after a whole flip on the primary,
# or on the shadow alone, never on both. The moved files then leave the primary again.
#
# Operations also meet without a kill of the agent. A tier delete and a tier create of the
# pair arrive while a migration is held before its commit or before its stubs ("tier-*"); the
# pair must stay and the migration keep every file. A repair by kivutil, from lmqsim's journal
# loaded into a MariaDB of the bed, re-makes a stub taken away while a recall of everything or a
# flip runs beside it, and wuqfs kills kivutil at a step of that stub's build ("repair-*"); a
# repair run to its end then leaves the stub whole and nothing of its own. A flip killed at one
# of its steps is followed by a migration of the primary before it runs again
# ("flip-migrate-rerun"), and a recall of everything then brings the moved files back.
#
# After every step each file is either whole on the primary with its newest content, owner,
# group, mode and modification time, or a valid stub (same size, owner, group and mode; its
# .cbvsig names a file that lmqsim has committed, with a journal entry, whose chunks hold the
# file's newest bytes). After a run (not after a kill) no stub stands beside a primary; after a
# recall of everything no stub and no temporary ".download" file is left (a recall cut short
# leaves its temporary file to the next recall of that file).
#
#   CRASH_ROUNDS  rounds to run (default: one per kill point)
#   <argument>    the crash_check program
#   CRASH_SEED    seed of the choices (target file, kill moment, writer's changes)
#   CRASH_FIRST   the kill point of the first round (from 0; the rounds go down the table)
#   CRASH_POINTS  only the points whose name matches this extended regular expression
#   CRASH_KILLS   kills per round (default 1): each kill is followed by the writer and a restart
#   CRASH_KEEP    a folder to keep the agent log in when something was found wrong
#   CRASH_KIVUTIL, CRASH_MARIADB_BED  the kivutil program and testbed/mariadb/mariadb-bed.sh:
#                 without them the repair meetings are passed over
#
# Prints one line per round and a total; exits 1 when anything was found wrong.
set -uo pipefail
checker=$1  # crash_check
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testbed/e2e/env.sh
source "$here/../../testbed/e2e/env.sh"
trap e2e_cleanup EXIT

# --- kill points: name | run | held service (path) | hold (ms) | what is waited for -----
# "requests:N" N requests to the held path have arrived; "stub" the target's stub exists;
# "gone" the target's primary is gone; "wuqfs": wuqfs kills the agent at a call of the
# operation and path pattern in the third field ({target}: the target's path), the call drawn
# from the first `hold` of them.
POINTS=(
  "between-chunks|migrate|/api/v1/objects/upload_chunk|150|requests"
  "after-commit|migrate|/api/v1/objects/put_metadata|400|requests"
  "after-stub|migrate|/api/v1/objects/upload_chunk|100|stub"
  "mid-recall|recall|/api/v1/objects/download_chunk|400|requests"
  "after-delete|migrate|/api/v1/objects/upload_chunk|100|gone"
  "recall-server-delete|recall|/api/v1/objects/delete|400|requests"
  "recall-temporary-made|recall|create /VOL1/*|8|wuqfs"
  "recall-file-placed|recall|rename /VOL1/*|8|wuqfs"
  "recall-stub-removed|recall|unlink /VOL1_KIV/*|8|wuqfs"
  "mom-report|mom|/api/v1/policy/ttl/update_ttl_info|400|requests"
  "flip-copy|flip|write /VOL1/sh/*|30|wuqfs"
  "mom-stub-named|mom|rename /VOL1_KIV/*|1|wuqfs"
  "flip-placed|flip|rename /VOL1/sh/*|8|wuqfs"
  "mom-primary-deleted|mom|unlink /VOL1/{target}|1|wuqfs"
  "flip-source-aside|flip|rename /VOL1_SHADOW/sh/*|8|wuqfs"
  "flip-source-removed|flip|unlink /VOL1_SHADOW/sh/*|8|wuqfs"
  "flip-notice|flip|/api/v1/policy/jobs/agent_update_pxt_migration_status|400|requests"
  "tier-before-commit|tier|/api/v1/objects/upload_chunk|150|requests"
  "tier-before-stub|tier|/api/v1/objects/put_metadata|400|requests"
  "repair-beside-recall|repair-recall|kivutil|8|kivutil"
  "flip-migrate-rerun|flip-migrate|flip|8|wuqfs"
  "repair-beside-flip|repair-flip|kivutil|8|kivutil"
)
# The steps of a flip that a "flip-migrate-rerun" kills it at, drawn anew each time.
FLIP_STEPS=("write /VOL1/sh/*" "rename /VOL1/sh/*" "rename /VOL1_SHADOW/sh/*" "unlink /VOL1_SHADOW/sh/*")
# The steps of kivutil's build of a stub (under its temporary name) that a repair is killed at.
REPAIR_STEPS=("create" "truncate" "setxattr" "setxattr name=velmark.kbpstat" "fsync" "rename")
ttl_path=/api/v1/policy/ttl/update_ttl_info
flip_path=/api/v1/policy/jobs/agent_update_pxt_migration_status
if [ -n "${CRASH_POINTS:-}" ]; then
  for i in "${!POINTS[@]}"; do [[ ${POINTS[$i]%%|*} =~ $CRASH_POINTS ]] || unset "POINTS[$i]"; done
  POINTS=("${POINTS[@]}")
  [ "${#POINTS[@]}" -gt 0 ] || { echo "no kill point matches $CRASH_POINTS"; exit 1; }
fi
rounds=${CRASH_ROUNDS:-${#POINTS[@]}}
RANDOM=${CRASH_SEED:-1}

chunk_kib=16
primary=$E2E_PRIMARY secondary=$E2E_SECONDARY
model=$KIV_ROOT/crash-model
mkdir -p "$model"
# shellcheck source=lib.sh
source "$here/lib.sh"

long=$(printf 'L%.0s' $(seq 246)).bin  # 250 bytes: "<name>.download" would not fit a folder entry
# name | size | owner:group | mode
FILES=(
  "empty.txt|0|0:0|644"
  "a/one-byte|1|0:0|644"
  "a/one-chunk.bin|$cs|0:0|644"
  "a/b/chunk-and-a-bit.bin|$((cs + 1))|0:0|644"
  "a/b/five.bin|$((5 * cs - 7))|0:0|644"
  "many/sixty.bin|$((60 * cs + 3))|0:0|644"
  "many/$long|$((3 * cs))|0:0|644"
  "owned/private.bin|$((2 * cs))|4321:4321|600"
  "owned/setgid.bin|$((cs / 2))|4321:5432|2750"
  "c/d/e/deep.txt|100|0:0|644"
)
N=${#FILES[@]}
name_of() { echo "${FILES[$1]%%|*}"; }

kills=0 late=0 changes=0 mom_kills=0 flip_kills=0 appends=0 stale=0 tier_meetings=0 repair_kills=0 migrations_between=0

# The writer's record of file i: its bytes and "mode uid gid mtime".
remember() {
  local p
  p=$primary/$(name_of "$1")
  cp "$p" "$model/$1.bin"
  stat -c '%a %u %g %.9Y' "$p" >"$model/$1.meta"
}

make_files() {
  local i f name size owner mode
  : >"$model/names"
  for ((i = 0; i < N; i++)); do
    IFS='|' read -r name size owner mode <<<"${FILES[$i]}"
    f=$primary/$name
    echo "$name" >>"$model/names"
    mkdir -p "$(dirname "$f")"
    head -c "$size" /dev/urandom >"$f"
    chown "$owner" "$f" && chmod "$mode" "$f"
    remember "$i"
  done
}

control() { curl -sf -X "$1" "http://$LMQSIM_CONTROL/control/$2" ${3:+-d "$3"} >/dev/null; }
requests_arrived() { [ "$(e2e_requests "$1" | jq length)" -ge "$2" ]; }
# Whether the current run (of `kind`, with lmqsim holding `path`) has ended: its final report,
# or the move-on-modify or flip notice (a held notice is not an end: the agent waits on it).
reported() {
  case $kind in
    migrate | recall) e2e_final_report "$run_id" >/dev/null ;;
    mom) [ "$path" != "$ttl_path" ] && requests_arrived "$ttl_path" 1 ;;
    flip) [ "$path" != "$flip_path" ] && requests_arrived "$flip_path" 1 ;;
  esac
}

# Waits for the kill point; true when the agent was killed before its run ended.
kill_at() {  # kill_at WAIT PATH COUNT TARGET
  local deadline=$((SECONDS + 60)) next_report=0 now
  while [ "$SECONDS" -lt "$deadline" ]; do
    case $1 in
      requests) requests_arrived "$2" "$3" && break ;;
      stub) [ -e "$secondary/$4" ] && break ;;
      gone) [ ! -e "$primary/$4" ] && break ;;
      wuqfs) agent_running || break ;;
    esac
    now=${EPOCHREALTIME/./}
    if [ "$now" -ge "$next_report" ]; then  # the run's end, looked for every 200 ms
      reported && break
      next_report=$((now + 200000))
    fi
  done
  local by_wuqfs=false
  if [ "$1" = wuqfs ] && ! agent_running; then by_wuqfs=true; fi
  kill_agent
  if [ "$1" = wuqfs ]; then $by_wuqfs; else ! reported; fi
}

# The writer between the kill and the restart: changes one to three files, on the primary
# where it is (append, truncate, overwrite in place) or by writing the file anew where only
# a stub is left.
write_some() {
  local n=$((1 + RANDOM % 3)) i p size k
  for ((k = 0; k < n; k++)); do
    i=$((RANDOM % N))
    p=$primary/$(name_of "$i")
    if [ -f "$p" ]; then
      size=$(stat -c %s "$p")
      case $((RANDOM % 3)) in
        0) head -c $((1 + RANDOM % (2 * cs))) /dev/urandom >>"$p" ;;
        1) truncate -s $((size / 2)) "$p" ;;
        2) head -c $((1 + RANDOM % cs)) /dev/urandom | dd of="$p" bs=1 seek=$((size > 0 ? RANDOM % size : 0)) conv=notrunc status=none ;;
      esac
    else
      read -r mode uid gid _ <"$model/$i.meta"
      head -c $((RANDOM % (3 * cs))) /dev/urandom >"$p"
      chown "$uid:$gid" "$p" && chmod "$mode" "$p"
    fi
    remember "$i"
    changes=$((changes + 1))
  done
}

# --- move-on-modify -------------------------------------------------------------------
# Every file migrated, then recalled with lmqsim keeping its copy: each recalled file names,
# in its .cbvsig, a file lmqsim still holds with its chunks and journal entry.
recall_keeping_copies() {
  run migrate run
  local p
  for p in /api/v1/objects/delete /api/v1/objects/delete_chunk_immediate; do
    control POST script "{\"path\":\"$p\",\"steps\":[{\"status\":200,\"count\":100000}]}"
  done
  run recall-all recalled
  control DELETE script
}

# The file id in the .cbvsig of a file (canonical text), or nothing.
file_id_of() {
  getfattr --only-values -n .cbvsig "$1" 2>/dev/null | head -c 16 | xxd -p |
    sed -E 's/^(.{8})(.{4})(.{4})(.{4})(.{12})$/\1-\2-\3-\4-\5/'
}

# The move-on-modify request of a file (REL) for the file id lmqsim holds (ID): lmqsim's chunk
# list with each chunk's hash.
mom_request() {
  local rel=$1 id=$2 dir=""
  [[ $rel == */* ]] && dir=${rel%/*}
  e2e_state | jq -c --arg id "$id" --arg name "${rel##*/}" --arg dir "$dir" '
    ([.chunks[] | {(.chunkid): .md5}] | add) as $md5 |
    (.files[] | select(.fileid == $id)) as $f |
    {FileId: $id, FilePath: ($dir | split("/") | map(select(. != ""))), VolumeName: "VOL1",
     Name: $name, ChunkInfos: [$f.entries | sort_by(.offset)[] | {ChunkID: .chunkid, Offset: .offset, Hash: $md5[.chunkid]}]}'
}

# --- the shadow volume and the flip -----------------------------------------------------
shadow=$E2E_MNT/VOL1_SHADOW
shadow_model=$KIV_ROOT/shadow-model
SHADOW_FILES=("sh/a.bin" "sh/b.bin" "sh/c/one.bin" "sh/c/two.bin" "sh/c/d/three.bin" "sh/e/four.bin" "sh/e/five.bin"
  "sh/six.bin")

# A shadow pair as a flip finds it: the shadow volume's files (their bytes kept in the model),
# the pxt markers of the primary and the secondary; the primary and secondary hold nothing
# under sh/.
make_shadow() {
  local i f
  [ -d "$shadow" ] || mkdir "$shadow" || { problem "the shadow volume could not be made"; return 1; }
  rm -rf "$shadow/sh" "$primary/sh" "$secondary/sh" "$shadow_model"
  mkdir -p "$shadow_model"
  for ((i = 0; i < ${#SHADOW_FILES[@]}; i++)); do
    f=$shadow/${SHADOW_FILES[$i]}
    mkdir -p "$(dirname "$f")"
    head -c $((RANDOM % (4 * cs) + RANDOM % 64)) /dev/urandom >"$f"
    cp "$f" "$shadow_model/$i.bin"
  done
  echo "VOL1 VOL1_KIV" >"$primary/._VELMARK/.vol.pxt"
  echo "VOL1 VOL1_KIV" >"$secondary/._VELMARK/.sec.pxt"
}

# The writer on the shadow volume while a flip runs: appends of 1 byte to 2 KiB to random
# shadow files, each opened without being created. An append counts (is added to the model)
# when the file still had its name, as the same file, after the write; a file whose append may
# have gone with a move is not written again, nor by the writer beside the flip's re-run, and
# that append is kept aside as one the file may hold at its end (make_shadow forgets it). Ends
# when the stop file appears; prints the appends counted.
start_shadow_writer() {
  rm -f "$shadow_model/stop"
  perl -e '
    my ($root, $model, $seed, @names) = @ARGV;
    srand($seed);
    # A file whose append may have gone with a killed flip holds it or not until its move ends.
    my %done = map { $_ => 1 } grep { -e "$model/$_.maybe" } 0 .. $#names;
    my $count;
    until (-e "$model/stop") {
      my $i = int(rand(@names));
      next if $done{$i};
      my $f = "$root/$names[$i]";
      if (open(my $fh, "+<", $f)) {
        my $bytes = join("", map { chr(int(rand(256))) } 1 .. 1 + int(rand(2048)));
        sysseek($fh, 0, 2);
        my $w = syswrite($fh, $bytes);
        my @after = stat($fh);
        my @named = stat($f);
        close($fh);
        if (defined $w && $w == length($bytes) && @after && $after[3] > 0 && @named && $named[1] == $after[1]) {
          open(my $m, ">>", "$model/$i.bin") or die; print $m $bytes; close($m); $count++;
        } elsif (defined $w && $w > 0) {
          open(my $m, ">", "$model/$i.maybe") or die; print $m substr($bytes, 0, $w); close($m); $done{$i} = 1;
        }
      }
      select(undef, undef, undef, 0.005);
    }
    print $count + 0, "\n";' "$shadow" "$shadow_model" "$RANDOM" "${SHADOW_FILES[@]}" >"$shadow_model/count" &
  shadow_writer=$!
}
stop_shadow_writer() {
  touch "$shadow_model/stop"
  wait "$shadow_writer"
  appends=$((appends + $(cat "$shadow_model/count")))
}

# Whether FILE holds the model's newest bytes of shadow file I (with the append that may have
# gone, or not).
newest() {
  [ -f "$1" ] || return 1
  cmp -s "$1" "$shadow_model/$2.bin" && return 0
  [ -f "$shadow_model/$2.maybe" ] && cat "$shadow_model/$2.bin" "$shadow_model/$2.maybe" | cmp -s - "$1"
}

# check_shadow WHEN: "kill": each shadow file's newest bytes are on the shadow or the primary;
# "flipped": on one side only, and no temporary file of a move is left on the primary.
check_shadow() {
  local i rel on_primary on_shadow
  for ((i = 0; i < ${#SHADOW_FILES[@]}; i++)); do
    rel=${SHADOW_FILES[$i]} on_primary=false on_shadow=false
    newest "$primary/$rel" "$i" && on_primary=true
    newest "$shadow/$rel" "$i" && on_shadow=true
    checks=$((checks + 1))
    if ! $on_primary && ! $on_shadow; then
      problem "$rel: the shadow file's newest bytes are on neither volume ($1; primary $(stat -c %s "$primary/$rel" 2>&1)," \
        "shadow $(stat -c %s "$shadow/$rel" 2>&1), want $(stat -c %s "$shadow_model/$i.bin") bytes)"
    elif [ "$1" = flipped ] && [ -e "$primary/$rel" ] && [ -e "$shadow/$rel" ]; then
      if $on_shadow && ! cmp -s "$primary/$rel" "$shadow/$rel" &&
        { ! $on_primary || [ "$(stat -c %s "$shadow/$rel")" -gt "$(stat -c %s "$primary/$rel")" ]; }; then
        # A copy a killed flip had put in place before the writer changed the source again (or
        # the source took the append that may have gone with the kill): the next flip finds the
        # place taken and leaves the newer file on the shadow, named in its notice. Nothing is
        # lost; the older copy is counted.
        echo "  NOTE: $rel: left on the shadow beside an older copy on the primary"
        stale=$((stale + 1))
      else
        problem "$rel: on both volumes after a whole flip (primary $(stat -c %s "$primary/$rel") bytes, the newest;" \
          "shadow $(stat -c %s "$shadow/$rel") bytes, $($on_shadow && echo "the newest" || echo "older or other"))"
      fi
    fi
  done
  if [ "$1" = flipped ] && [ -d "$primary/sh" ] && [ -n "$(find "$primary/sh" -name '.kivflip.*')" ]; then
    problem "temporary files of the flip left on the primary: $(find "$primary/sh" -name '.kivflip.*')"
  fi
  if [ "$1" = flipped ] && [ -d "$shadow/sh" ] && [ -n "$(find "$shadow/sh" -name '.kivflip.*')" ]; then
    problem "shadow files the flip had taken the names of are left: $(find "$shadow/sh" -name '.kivflip.*')"
  fi
}

flip_notices() { e2e_requests "$flip_path" | jq length; }
flip_notice_after() { [ "$(flip_notices)" -gt "$1" ]; }
# Starts a flip of the shadow pair; `notices` is the count of flip notices before it.
submit_flip() {
  local arg reply
  notices=$(flip_notices)
  run_id=$((run_id + 1))
  arg=$(jq -cn --arg shadow "$shadow" --argjson run "$run_id" \
    '{PrimaryVolume: "VOL1", ShadowVolume: $shadow, Epoch: "1", RunID: $run, TierID: 1, PolicyID: 1, Schedule: "crash"}')
  reply=$(e2e_rpc Handler.PXTToKIVMigrationHandler "$arg")
  [ "$(jq -r .Err <<<"$reply" 2>/dev/null)" = false ] || { problem "flip $run_id refused: $reply"; return 1; }
}
# A whole flip with the writer on the shadow, then the checks; the moved files then leave the
# primary again, so that no migration takes them. A flip killed once it had turned the pair
# (the pxt markers are gone; only its notice was left to send) is not run again.
flip_to_end() {  # flip_to_end [recall]: "recall" brings back what a migration took first
  if [ -e "$primary/._VELMARK/.vol.pxt" ]; then
    start_shadow_writer
    submit_flip || { stop_shadow_writer; return 1; }
    e2e_poll 120 flip_notice_after "$notices" || problem "flip $run_id sent no notice"
    stop_shadow_writer
    runs=$((runs + 1))
    local notice
    notice=$(e2e_requests "$flip_path" | jq -r '.[-1].body')
    [ "$(jq -r .completed <<<"$notice")" = true ] || problem "flip $run_id: $notice"
  fi
  [ "${1:-}" != recall ] || run recall-all recalled
  check_shadow flipped
  check run
  rm -rf "$primary/sh" "$secondary/sh"
}

# --- meetings -----------------------------------------------------------------------------
pair_marker=$primary/._VELMARK/.vol.kiv
tier_request() {  # tier_request delete|create: the agent's reply
  local arg
  arg=$(jq -cn --argjson del "$([ "$1" = delete ] && echo true || echo false)" \
    '{Primary: "VOL1", Secondary: "VOL1_KIV", Suffix: "", ShadowVolume: "", IsDelete: $del}')
  e2e_rpc Handler.TierHandler "$arg" 2>&1
}
# What a tier request's reply says: "refused" or "done".
answered() { if [ "$(jq -r .Err <<<"$1" 2>/dev/null)" = false ]; then echo "done"; else echo refused; fi; }

# A tier delete, then a tier create, of the pair while a migration is held at PATH (lmqsim
# delays it by HOLD ms) once COUNT of its requests arrived. The pair must stay as it was and the
# migration keep every file whole, as a primary or as a stub.
meet_tier() {  # meet_tier PATH HOLD
  local count=$((1 + RANDOM % 4)) deleted created ended=false
  [[ $1 == */put_metadata ]] || count=$((1 + RANDOM % 12))
  run recall-all recalled || return 1  # every file a primary: the migration has them all to do
  control DELETE requests
  control POST script "{\"path\":\"$1\",\"steps\":[{\"delayMs\":$2,\"count\":100000}]}"
  submit migrate || return 1
  local deadline=$((SECONDS + 60))
  until requests_arrived "$1" "$count" || e2e_final_report "$run_id" >/dev/null || [ "$SECONDS" -ge "$deadline" ]; do :; done
  ! e2e_final_report "$run_id" >/dev/null || ended=true
  deleted=$(tier_request delete)
  created=$(tier_request create)
  control DELETE script
  local report
  if report=$(e2e_wait_final "$run_id" 120); then
    [ "$(jq -r .status <<<"$report")" = completed ] || problem "run $run_id (migrate beside tier requests): $(jq -c . <<<"$report")"
  else
    problem "run $run_id (migrate) reported no final status"
  fi
  runs=$((runs + 1)) tier_meetings=$((tier_meetings + 1))
  if [ "$(answered "$deleted")" = "done" ]; then
    if $ended; then
      echo "  NOTE: the tier delete after migration $run_id had ended was carried out: $deleted"
    else
      problem "a tier delete during migration $run_id was carried out: $deleted"
    fi
  fi
  if [ "$(cat "$pair_marker" 2>/dev/null)" != "VOL1 VOL1_KIV" ] || [ ! -d "$secondary/._VELMARK" ]; then
    $ended || problem "the pair is not as it was after a tier delete ($deleted) and create ($created) during migration $run_id"
    [ -d "$secondary" ] || mkdir "$secondary"
    echo "VOL1 VOL1_KIV" >"$pair_marker"
  fi
  check run
  killed+=" ${point} (${1##*/} $count; delete $(answered "$deleted"), create $(answered "$created"));"
}

# The bed's MariaDB (started at the first repair) and kivutil's configuration for it.
db_dir="" kivutil_config=$KIV_ROOT/kivutil.json
start_db() {
  [ -n "$db_dir" ] && return 0
  [ -n "${CRASH_KIVUTIL:-}" ] && [ -n "${CRASH_MARIADB_BED:-}" ] || return 1
  db_dir=$KIV_ROOT/mariadb
  mkdir -p "$db_dir" "$KIV_ROOT/var/opt/tolvar/log/kivagent"
  "$CRASH_MARIADB_BED" start "$db_dir" -w $$ >/dev/null || { problem "MariaDB did not start"; return 1; }
  # shellcheck source=/dev/null
  . "$db_dir/env.sh"
  "$CRASH_MARIADB_BED" sql "$db_dir" "INSERT INTO policy_agents VALUES ('agent-kiv', 'CN=kivagent.test');
    INSERT INTO policy_tiers VALUES (10, 'VOL1', 'agent-kiv');" >/dev/null
  jq -n --arg host "127.0.0.1:$MARIADB_PORT" --arg user "$MARIADB_USER" --arg pw "$MARIADB_PASSWORD" --arg certs "$MARIADB_CERTS" \
    '{VolumeName: "VOL1", FDN: "CN=kivagent.test",
      Database: {Type: "mysql", Host: $host, User: $user, Password: $pw, DBTimeout: 10, Secure: "yes",
                 ClientCaPath: "\($certs)/ca.pem", ClientCertPath: "\($certs)/client.pem", ClientKeyPath: "\($certs)/client.key"},
      Options: {RestoreLostFiles: "yes", Worker: 4}}' >"$kivutil_config"
  "$CRASH_KIVUTIL" -e -c "$kivutil_config" >/dev/null
}
# lmqsim's journal as the server's database holds it now.
load_journal() {
  { echo "DELETE FROM core_metadata_journal WHERE SOURCE = 10;" && curl -sf "http://$LMQSIM_CONTROL/control/journal.sql?source=10"; } \
    >"$db_dir/journal.sql" || { problem "lmqsim gave no journal"; return 1; }
  mariadb --no-defaults --protocol=socket --socket="$db_dir/mysqld.sock" -u root --batch KIVCore <"$db_dir/journal.sql" >/dev/null ||
    { problem "the journal could not be loaded into MariaDB"; return 1; }
}
repair() { "$CRASH_KIVUTIL" --recover-volume -c "$kivutil_config" >>"$KIV_ROOT/kivutil.out" 2>&1; }

# A repair beside a recall of everything or a flip (WITH): every file migrated, one stub taken
# away, and kivutil, re-making it from the journal, killed by wuqfs at a step of that stub's
# build while the other run goes on. What is left is checked (the file whose stub was taken
# may be missing), a repair then runs to its end: the stub is whole and no temporary file of
# a repair is left.
meet_repair() {  # meet_repair recall|flip
  start_db || return 2
  if [ "$1" = flip ]; then run recall-all recalled && make_shadow || return 1; fi
  run migrate run
  local j i step op stub
  j=$((RANDOM % N))
  for ((i = 0; i < N; i++, j = (j + 1) % N)); do
    [ -f "$secondary/$(name_of "$j")" ] && [ ! -e "$primary/$(name_of "$j")" ] && break
  done
  [ "$i" -lt "$N" ] || { problem "no stub to take away for a repair"; return 1; }
  target=$(name_of "$j") stub=$secondary/$target
  load_journal || return 1
  touch "$model/$j.away"
  rm "$stub"
  step=${REPAIR_STEPS[$((RANDOM % ${#REPAIR_STEPS[@]}))]}
  op=${step%% *}
  wuqfs_control "kill $op /VOL1_KIV/*.kivutil-stub-* ${step#"$op"} count=1"
  control DELETE requests
  (repair) 2>/dev/null &  # its shell's word of the kill is not wanted
  local repairing=$!
  if [ "$1" = flip ]; then
    flip_to_end
  else
    # The recall slowed down, so that the repair's steps fall within it.
    control POST script '{"path":"/api/v1/objects/download_chunk","steps":[{"delayMs":30,"count":100000}]}'
    run recall-all kill
    control DELETE script
  fi
  wait "$repairing"
  local status=$?
  wuqfs_control clear
  [ "$status" = 137 ] && repair_kills=$((repair_kills + 1))
  check kill
  repair || problem "kivutil's repair after the kill ended with status $?: $(tail -n 3 "$KIV_ROOT/kivutil.out")"
  rm -f "$model/$j.away"
  if [ -f "$stub" ]; then
    # A stub made again from the journal holds what the journal keeps: the file's bytes (on the
    # server), its attributes and its modification time in whole seconds, not its owner, group
    # and mode, which it takes from whoever made it.
    local mtime
    read -r _ _ _ mtime <"$model/$j.meta"
    echo "$(stat -c '%a %u %g' "$stub") ${mtime%.*}.000000000" >"$model/$j.meta"
  else
    problem "$target: the repair did not make its stub again"
  fi
  local left
  left=$(find "$secondary" -name '.kivutil-stub-*')
  [ -z "$left" ] || problem "temporary files of a repair left after a whole repair: $left"
  check kill
  killed+=" ${point} (${step} ${target:0:16}$([ "$status" = 137 ] || echo ", repair not killed: $status"));"
}

# One kill at the next point of the table: the run is started with lmqsim holding the point's
# service (or wuqfs set to kill at the point's operation), the agent killed when the point is
# reached, what it left checked, the writer changes files, the agent starts again (and a
# killed flip runs again to its end). Appends what happened to `killed`.
point_no=${CRASH_FIRST:-0}
kill_once() {
  local point kind path hold wait target count j outcome id="" between=""
  IFS="|" read -r point kind path hold wait <<<"${POINTS[$((point_no % ${#POINTS[@]}))]}"
  point_no=$((point_no + 1))
  control DELETE requests
  case $kind in
    tier) meet_tier "$path" "$hold"; return ;;
    repair-recall | repair-flip)
      meet_repair "${kind#repair-}"
      local status=$?
      [ "$status" = 2 ] || return "$status"
      kill_once  # no MariaDB: the next point instead
      return
      ;;
    flip-migrate) path=${FLIP_STEPS[$((RANDOM % ${#FLIP_STEPS[@]}))]} kind=flip between=migrate ;;
    *) between="" ;;
  esac
  case $kind in
    recall) run migrate run ;;  # stubs to recall
    mom) recall_keeping_copies ;;
    flip) run recall-all recalled && make_shadow || return 1 ;;
  esac
  # The target: a file with data on the primary and no stub yet, whose stub or primary is
  # watched (for move-on-modify, one that names a file lmqsim holds); the count of held
  # requests to wait for is drawn over the run.
  j=$((RANDOM % N))
  for ((count = 0; count < N; count++, j = (j + 1) % N)); do
    target=$(name_of "$j")
    if [ ! -s "$primary/$target" ] || [ -e "$secondary/$target" ]; then continue; fi
    [ "$kind" = mom ] || break
    id=$(file_id_of "$primary/$target")
    [ -n "$id" ] && e2e_state | jq -e --arg id "$id" 'any(.files[]; .fileid == $id)' >/dev/null && break
    id=""
  done
  [ "$kind" != flip ] || target=""  # the flip works on the shadow files
  case $path in  # one request per file, or per chunk
    */put_metadata | */delete) count=$((1 + RANDOM % 4)) ;;
    */update_ttl_info | */agent_update_pxt_migration_status) count=1 ;;
    *) count=$((1 + RANDOM % 12)) ;;
  esac
  control DELETE requests
  if [ "$wait" = wuqfs ]; then
    wuqfs_control "kill ${path//\{target\}/$target} skip=$((RANDOM % hold)) count=1"
  else
    control POST script "{\"path\":\"$path\",\"steps\":[{\"delayMs\":$hold,\"count\":100000}]}"
  fi
  case $kind in
    mom)
      [ -n "$id" ] || { problem "no file for move-on-modify"; return 1; }
      if [ $((RANDOM % 3)) = 0 ]; then  # changed since its recall: reported modified, kept
        head -c $((1 + RANDOM % cs)) /dev/urandom >>"$primary/$target"
        remember "$j"
        changes=$((changes + 1))
      fi
      local reply
      reply=$(e2e_rpc Handler.FileStatusHandlerV2 "$(mom_request "$target" "$id")")
      [ "$(jq -r .Err <<<"$reply" 2>/dev/null)" = false ] || { problem "move-on-modify refused: $reply"; return 1; }
      ;;
    flip)
      start_shadow_writer
      submit_flip || { stop_shadow_writer; return 1; }
      ;;
    *) submit "$kind" || return 1 ;;
  esac
  if kill_at "$wait" "$path" "$count" "$target"; then
    kills=$((kills + 1)) outcome=""
    case $kind in
      mom) mom_kills=$((mom_kills + 1)) ;;
      flip) flip_kills=$((flip_kills + 1)) ;;
    esac
  else
    late=$((late + 1)) outcome=", after the run's end"
  fi
  [ "$wait" != wuqfs ] || wuqfs_control clear
  control DELETE script
  [ "$kind" != flip ] || stop_shadow_writer
  check kill
  [ "$kind" != flip ] || check_shadow kill
  write_some
  start_agent
  if [ "$kind" = flip ] && [ "$between" = migrate ]; then
    run migrate run  # the primary's files, those the killed flip moved among them
    migrations_between=$((migrations_between + 1))
    flip_to_end recall
  elif [ "$kind" = flip ]; then
    flip_to_end  # the flip again, to its end
  fi
  case $wait in
    requests) killed+=" $point (${path##*/} $count$outcome);" ;;
    wuqfs) killed+=" $point (${path%% *}${between:+ $path, then a migration}${target:+ ${target:0:16}}$outcome);" ;;
    *) killed+=" $point (${wait} ${target:0:16}$outcome);" ;;
  esac
}

# --- rounds ---------------------------------------------------------------------------
per_round=${CRASH_KILLS:-1}
make_files
start_agent
echo "crash rounds: $rounds of $per_round kill(s), $N files (0, 1 and up to 61 chunks of $chunk_kib KiB), ${#SHADOW_FILES[@]} shadow files, seed ${CRASH_SEED:-1}"
for ((r = 1; r <= rounds; r++)); do
  before=$problems killed=""
  for ((k = 0; k < per_round; k++)); do kill_once || break 2; done
  control DELETE requests
  run migrate run
  run recall-all recalled
  run recall recalled
  printf 'round %d: killed at%s %d checks so far, %d problem(s) this round\n' "$r" "$killed" "$checks" $((problems - before))
done
stop_agent 60
if [ "$problems" != 0 ]; then  # the agent's last complaints, in the output of a failed run
  grep 'level=error' "$E2E_AGENT_LOG" | tail -n 40
fi
if [ "$problems" != 0 ] && [ -n "${CRASH_KEEP:-}" ]; then  # the agent's log, for a look at what went wrong
  mkdir -p "$CRASH_KEEP" && cp "$E2E_AGENT_LOG" "$CRASH_KEEP/agent-seed${CRASH_SEED:-1}.log"
fi
echo "total: $kills kills in runs ($late after their run ended), $((r - 1)) rounds, $runs runs, $changes changes by the writer, $checks file checks, $problems problem(s);" \
  "$mom_kills kills in move-on-modify, $flip_kills in flips, $appends appends on the shadow, $stale older copies left;" \
  "$tier_meetings tier requests during migrations, $repair_kills repairs killed, $migrations_between migrations between a killed flip and its re-run"
[ "$problems" = 0 ]
