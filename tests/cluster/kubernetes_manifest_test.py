#!/usr/bin/env python3
"""The Kubernetes Indexed Job manifest of the docs, as far as it can be tried without a cluster:
its YAML must load and describe an Indexed Job whose completions agree with the command's
--shards, and its command, run by /bin/sh in a folder that stands for the shared volume with
JOB_COMPLETION_INDEX=k for every k, must give what one whole run of the mixed list gives (byte for
byte), every line in exactly one report.

    kubernetes_manifest_test.py IMGBATCH PNGSUITE_FOLDER MANIFEST

Skipped (status 77) when Python's yaml module (Debian package python3-yaml) is missing.
"""
import filecmp
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def tree(folder):
    files = []
    for top in ("in", "out"):
        for root, _, names in os.walk(os.path.join(folder, top)):
            files += [os.path.relpath(os.path.join(root, n), folder) for n in names]
    return sorted(files)


def main():
    tool, suite, manifest = (os.path.abspath(a) for a in sys.argv[1:4])
    try:
        import yaml
    except ImportError:
        print("SKIPPED: Python's yaml module is not installed (Debian package python3-yaml)")
        sys.exit(77)

    with open(manifest) as f:
        job = yaml.safe_load(f)
    if job.get("apiVersion") != "batch/v1" or job.get("kind") != "Job":
        fail("not a batch/v1 Job")
    body = job["spec"]
    if body.get("completionMode") != "Indexed":
        fail("completionMode is not Indexed")
    completions = body["completions"]
    if not isinstance(completions, int) or completions < 1:
        fail("completions is not a positive number")
    pod = body["template"]["spec"]
    if pod.get("restartPolicy") not in ("Never", "OnFailure"):
        fail("a Job's pods need restartPolicy Never or OnFailure")
    (container,) = [c for c in pod["containers"] if c["name"] == "imgbatch"]
    script = " ".join(container["command"][2:] + container.get("args", []))
    if container["command"][:2] != ["/bin/sh", "-c"]:
        fail("the command is not /bin/sh -c")
    shards = re.search(r"--shards (\d+)", script)
    if not shards or int(shards.group(1)) != completions:
        fail(f"--shards in '{script}' is not the Job's completions {completions}")
    if "--shard auto" not in script:
        fail("the command does not take its share with --shard auto")
    mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
    volumes = {v["name"] for v in pod["volumes"]}
    if container.get("workingDir") not in mounts.values() or not set(mounts) <= volumes:
        fail("the working folder is not the mounted shared volume")
    for rule in body.get("podFailurePolicy", {}).get("rules", []):
        if "onExitCodes" in rule and rule["onExitCodes"]["containerName"] != "imgbatch":
            fail("a pod failure rule names another container")

    work = tempfile.mkdtemp(prefix="imgbatch-k8s.")
    try:
        whole, volume = os.path.join(work, "whole"), os.path.join(work, "volume")
        for folder in (whole, volume):
            subprocess.run([sys.executable, os.path.join(HERE, "..", "support", "mixed_list.py"),
                            folder, suite, "--no-run-time-errors"], check=True)
            shutil.move(os.path.join(folder, "list.lst"), os.path.join(folder, "list.txt"))
        subprocess.run([tool, "-q", "list.txt"], cwd=whole, stderr=subprocess.DEVNULL)
        env = dict(os.environ, PATH=os.path.dirname(tool) + os.pathsep + os.environ["PATH"])
        for name in list(env):
            if name.startswith("SLURM_"):
                del env[name]
        # The list's failing lines give status 1 (the list has no run-time errors: without -k,
        # as in the manifest, one would stop its share).
        for k in range(completions):
            env["JOB_COMPLETION_INDEX"] = str(k)
            done = subprocess.run(container["command"][:2] + [script], cwd=volume, env=env,
                                  stderr=subprocess.PIPE, text=True)
            if done.returncode not in (0, 1):
                fail(f"index {k} ended with {done.returncode}: {done.stderr}")
            if f"share {k}/{completions}: " not in done.stderr:
                fail(f"index {k} did not run share {k}/{completions}: {done.stderr}")
        lines = []
        for k in range(completions):
            with open(os.path.join(volume, "reports", f"report-{k}.jsonl")) as report:
                for record in map(json.loads, report):
                    if record["share"] != f"{k}/{completions}":
                        fail(f"report {k} holds a record of share {record['share']}")
                    lines.append(record["line"])
        if sorted(lines) != list(range(1, 201)):
            fail("the reports do not name lines 1..200 once each")
        if tree(volume) != tree(whole):
            fail("the indexes left other files than the whole run")
        for name in tree(whole):
            if not filecmp.cmp(os.path.join(volume, name), os.path.join(whole, name),
                               shallow=False):
                fail(f"'{name}' differs from the whole run's")
    finally:
        shutil.rmtree(work)
    print(f"PASSED: the Indexed Job's command for all {completions} indexes")


if __name__ == "__main__":
    main()
