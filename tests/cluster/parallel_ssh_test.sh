#!/usr/bin/env bash
# GNU parallel running the shares of the 200-line mixed list: on this machine (parallel -j 4),
# and over ssh to two hosts (parallel -S 2/h1,2/h2), both of them a private sshd on 127.0.0.1.
# Each must give what one whole run gives, every share run once.
#
#   parallel_ssh_test.sh IMGBATCH PNGSUITE_FOLDER
#
# The sshd has generated host and client keys in the temporary folder, listens on a free high
# port, takes only that client key and checks nothing of the folders' modes (StrictModes no,
# UsePAM no). Skipped (status 77) when GNU parallel, sshd, ssh or ssh-keygen is not installed;
# sshd is ended by its pid whatever the outcome.
TOOL=$(realpath "$1")
SUITE=$(realpath "$2")
source "$(dirname "$0")/cluster_support.sh"

for tool in parallel ssh ssh-keygen; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (Debian packages parallel, openssh-client)"
done
SSHD=$(command -v sshd || echo /usr/sbin/sshd)
[[ -x $SSHD ]] || skip "sshd is not installed (Debian package openssh-server)"
parallel --version 2>/dev/null | grep -q "GNU parallel" || skip "parallel is not GNU parallel"

# Shares on this machine: the share is the argument {}, from seq, never the job slot {%}.
whole_run "$WORK/whole"
make_list "$WORK/local"
mkdir "$WORK/local/reports"
(cd "$WORK/local" && exec parallel --will-cite -j 4 --joblog "$WORK/local.joblog" \
  "$TOOL" -q -k -j 1 --shard {}/4 --report reports/report-{}.jsonl list.lst ::: $(seq 0 3)) 2>>"$WORK/shares.log" &
wait $!
status=$?
[[ $status == 4 ]] || fail "parallel on this machine ended with $status, not 4 (every share exits 1)"
same_outputs "$WORK/whole" "$WORK/local"
reports_cover "$WORK/local" 'reports/report-*.jsonl'
echo "PASSED: parallel -j 4 on this machine"

# sshd of its own.
ssh_dir=$WORK/ssh
mkdir -m 0700 "$ssh_dir"
ssh-keygen -q -t ed25519 -N '' -C imgbatch-test-host -f "$ssh_dir/host_key" || fail "ssh-keygen"
ssh-keygen -q -t ed25519 -N '' -C imgbatch-test-client -f "$ssh_dir/client_key" || fail "ssh-keygen"
cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys"
echo "imgbatch-test $(cut -d' ' -f1,2 "$ssh_dir/host_key.pub")" >"$ssh_dir/known_hosts"
port=$(free_port)
user=$(id -un)
cat >"$ssh_dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_key
PidFile $ssh_dir/sshd.pid
AuthorizedKeysFile $ssh_dir/authorized_keys
UsePAM no
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $user
MaxStartups 32:30:64
MaxSessions 32
LogLevel ERROR
EOF
cat >"$ssh_dir/config" <<EOF
Host h1 h2
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $ssh_dir/client_key
  IdentitiesOnly yes
  HostKeyAlias imgbatch-test
  UserKnownHostsFile $ssh_dir/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
EOF
# sshd's privilege separation folder; only root may make it.
if [[ ! -d /run/sshd ]]; then
  mkdir -p -m 0755 /run/sshd 2>/dev/null || skip "/run/sshd does not exist and cannot be made"
fi
setsid "$SSHD" -D -e -f "$ssh_dir/sshd_config" </dev/null >>"$WORK/sshd.log" 2>&1 &
started $!
for _ in $(seq 100); do
  ssh -F "$ssh_dir/config" h1 true 2>/dev/null && break
  sleep 0.1
done
ssh -F "$ssh_dir/config" h1 true || fail "cannot log in to the private sshd: $(tail -n 5 "$WORK/sshd.log")"

# The shares over ssh: two hosts, two jobs at a time on each, the list and pictures in one folder
# that both "hosts" see at the same path.
make_list "$WORK/remote"
mkdir "$WORK/remote/reports"
(cd "$WORK/remote" && exec parallel --will-cite -S 2/h1,2/h2 --ssh "ssh -F $ssh_dir/config" \
  --workdir "$WORK/remote" --joblog "$WORK/remote.joblog" \
  "$TOOL" -q -k -j 1 --shard {}/4 --report reports/report-{}.jsonl list.lst ::: $(seq 0 3)) 2>>"$WORK/shares.log" &
wait $!
status=$?
cat "$WORK/remote.joblog"
[[ $status == 4 ]] || fail "parallel over ssh ended with $status, not 4 (every share exits 1)"
# Each share ran once, through one of the two hosts, and ended with 1 (some lines fail).
hosts=$(awk -F'\t' 'NR > 1 { print $2 }' "$WORK/remote.joblog" | sort -u | tr '\n' ' ')
[[ $hosts == "h1 h2 " ]] || fail "the shares did not run on both hosts: '$hosts'"
shares=$(awk -F'\t' 'NR > 1 && $7 == 1 { print $NF }' "$WORK/remote.joblog" |
  sed 's/.*--shard \([0-9]*\/4\).*/\1/' | sort | tr '\n' ' ')
[[ $shares == "0/4 1/4 2/4 3/4 " ]] || fail "not every share ran once with status 1: '$shares'"
same_outputs "$WORK/whole" "$WORK/remote"
reports_cover "$WORK/remote" 'reports/report-*.jsonl'
echo "PASSED: parallel -S 2/h1,2/h2 over ssh"
