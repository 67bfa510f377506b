#!/usr/bin/env bash
# A one-node Slurm cluster of its own under a temporary folder: the 200-line mixed list runs as a
# job array of 4 (sbatch --wait, --shard auto) and must give what one whole run gives.
#
#   slurm_test.sh IMGBATCH PNGSUITE_FOLDER
#
# The daemons run in the foreground, each in a session of its own (no systemd here), with a
# private munge key and socket and free ports on 127.0.0.1. Running them needs root (slurmd
# starts the job steps as the submitting user). Skipped (status 77) when slurm-wlm or munge is
# not installed, or without root; every process it started is ended, whatever the outcome.
TOOL=$(realpath "$1")
SUITE=$(realpath "$2")
source "$(dirname "$0")/cluster_support.sh"

for tool in munged mungekey slurmctld slurmd sbatch squeue scancel sinfo; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages slurm-wlm, munge)"
done
[[ $(id -u) == 0 ]] || skip "a private Slurm cluster needs root (slurmd runs the job steps)"

# munge: a private key in a 0700 folder, its socket in a folder everyone may enter.
mkdir -m 0700 "$WORK/munge-key"
mkdir -m 0755 "$WORK/munge-run"
mungekey --create --keyfile="$WORK/munge-key/munge.key" || fail "mungekey failed"
socket=$WORK/munge-run/munge.socket
setsid munged -F --force --socket="$socket" --key-file="$WORK/munge-key/munge.key" \
  --log-file="$WORK/munged.log" --pid-file="$WORK/munge-run/munged.pid" \
  --seed-file="$WORK/munge-key/munged.seed" </dev/null >>"$WORK/munged.log" 2>&1 &
started $!
for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.1; done
[[ -S $socket ]] || fail "munged did not start: $(tail -n 5 "$WORK/munged.log")"

ctld_port=$(free_port)
slurmd_port=$(free_port)
while [[ $slurmd_port == "$ctld_port" ]]; do slurmd_port=$(free_port); done
mkdir -p "$WORK/state" "$WORK/spool" "$WORK/jobs"
export SLURM_CONF=$WORK/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=imgbatchtest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$WORK/state
SlurmdSpoolDir=$WORK/spool
SlurmctldPidFile=$WORK/slurmctld.pid
SlurmdPidFile=$WORK/slurmd.pid
SlurmctldLogFile=$WORK/slurmctld.log
SlurmdLogFile=$WORK/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmdTimeout=30
InactiveLimit=0
KillWait=2
MessageTimeout=20
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF

setsid slurmctld -D -i -f "$SLURM_CONF" </dev/null >>"$WORK/slurmctld.log" 2>&1 &
started $!
on_exit "scancel --full --quiet -u root"
setsid slurmd -D -N localhost -f "$SLURM_CONF" </dev/null >>"$WORK/slurmd.log" 2>&1 &
started $!

# The node takes about a second to report in.
for _ in $(seq 300); do
  state=$(sinfo -h -N -o %t 2>/dev/null)
  [[ $state == idle ]] && break
  sleep 0.1
done
[[ $state == idle ]] || fail "the node is not idle but '$state': $(tail -n 5 "$WORK/slurmd.log")"

whole_run "$WORK/whole"
make_list "$WORK/jobs"
mkdir "$WORK/jobs/reports" "$WORK/jobs/logs"
cat >"$WORK/jobs/convert.sbatch" <<EOF
#!/bin/bash
#SBATCH --job-name=imgbatch-test
#SBATCH --array=0-3
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=logs/task-%a.out
exec "$TOOL" -k --shard auto -j 2 --report "reports/report-\$SLURM_ARRAY_TASK_ID.jsonl" list.lst
EOF
(cd "$WORK/jobs" && exec timeout 300 sbatch --wait convert.sbatch) >"$WORK/sbatch.log" 2>&1 &
wait $!
status=$?
cat "$WORK/sbatch.log"
# --wait gives the highest exit status of the array: 1, since some lines of the list fail.
[[ $status == 1 ]] || fail "sbatch --wait ended with $status, not 1: $(cat "$WORK"/jobs/logs/* 2>/dev/null)"

for k in 0 1 2 3; do
  grep -q "^imgbatch: share $k/4: " "$WORK/jobs/logs/task-$k.out" ||
    fail "task $k did not run share $k/4: $(cat "$WORK/jobs/logs/task-$k.out")"
done
same_outputs "$WORK/whole" "$WORK/jobs"
reports_cover "$WORK/jobs" 'reports/report-*.jsonl'
echo "PASSED: a Slurm array of 4 gave what one whole run gives"
