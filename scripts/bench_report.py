#!/usr/bin/env python3
"""Turns one run of scripts/bench.sh (the JSON files in RUN_DIR) into
docs/performance.md: tables of medians over the repetitions, each case also as
a ratio to its peers of the same run, and the checks the figures must pass,
computed from them.

usage: bench_report.py RUN_DIR OUT.md
"""
import json
import pathlib
import sys

BLOCKS = (64, 512, 4096)
THREADS = (1, 2, 4, 8)


def load_benchmarks(path):
    """{run_name: {aggregate_name: entry}} of a Google Benchmark JSON file."""
    data = json.loads(path.read_text())
    runs = {}
    for entry in data["benchmarks"]:
        if entry.get("run_type") != "aggregate":
            continue
        runs.setdefault(entry["run_name"], {})[entry["aggregate_name"]] = entry
    return data["context"], runs


def median(runs, name, key="real_time"):
    if name not in runs or "median" not in runs[name]:
        raise SystemExit(f"bench_report: no median for {name}: did the benchmark run?")
    return runs[name]["median"][key]


def cv_percent(runs, name):
    cv = runs[name].get("cv")
    if cv is not None:
        return 100.0 * cv["real_time"]
    mean, stddev = runs[name]["mean"]["real_time"], runs[name]["stddev"]["real_time"]
    return 100.0 * stddev / mean if mean else 0.0


def fmt_ns(ns):
    return f"{ns:.1f}" if ns < 100 else f"{ns:.0f}"


def verdict(ok):
    return "yes" if ok else "**no**"


def audio_section(runs):
    cases = [
        ("Perform", "perform_block, capture open (tick, header words, copy)"),
        ("RingCopy", "its ring copy alone"),
        ("FloatStores", "the copy as it was: two relaxed float stores a frame"),
        ("BareScalarLoop", "bare interleaving loop, plain stores"),
        ("VectorisedLoop", "the same loop vectorised (AVX2, 32-byte stores)"),
        ("Memcpy", "memcpy of frames converted beforehand"),
        ("JackInterleaved", "JACK: convert to scratch, one jack_ringbuffer_write"),
        ("JackTwoMono", "JACK: two mono ringbuffers"),
    ]
    lines = [
        "| case | " + " | ".join(f"{n} frames: ns (perform ÷ case)" for n in BLOCKS) + " | ns/frame at 4096 |",
        "|---|" + "---|" * (len(BLOCKS) + 1),
    ]
    for name, what in cases:
        if f"{name}/64" not in runs:
            continue
        cells = []
        for n in BLOCKS:
            t = median(runs, f"{name}/{n}")
            ratio = median(runs, f"Perform/{n}") / t
            cells.append(f"{fmt_ns(t)} ({ratio:.2f}×) ±{cv_percent(runs, f'{name}/{n}'):.0f}%")
        per_frame = median(runs, f"{name}/4096") / 4096
        lines.append(f"| `{name}`: {what} | " + " | ".join(cells) + f" | {per_frame:.3f} |")
    checks = []
    for n in BLOCKS:
        r = median(runs, f"Perform/{n}") / median(runs, f"JackInterleaved/{n}")
        checks.append((f"perform ahead of JACK's interleaved path at {n} frames (ratio {r:.2f})", r < 1.0))
    for name in ("RingCopy", "Perform"):
        r = median(runs, f"{name}/4096") / median(runs, "BareScalarLoop/4096")
        checks.append((f"`{name}` per frame within 1.2× of the bare scalar loop at 4096 (ratio {r:.2f})", r <= 1.2))
    fixed = median(runs, "Perform/64") - median(runs, "RingCopy/64")
    note = (f"Per block, perform's fixed part (`Perform` less `RingCopy`) comes to {fixed:.1f} ns at 64 frames: "
            "the tick and the protocol's sequentially consistent exchanges (sample rate, heartbeat, frame total, "
            "and the write index, whose exchange waits for the block's stores to drain). It is "
            f"{100 * fixed / median(runs, 'Perform/64'):.0f}% of a 64-frame block and decides the comparison "
            "with JACK there; from 512 frames on the copy does.")
    return lines, checks, note


def tick_section(runs):
    lines = ["| clock, as read | ns per read | ÷ tick_ms | resolution |", "|---|---|---|---|"]
    tick = median(runs, "TickMs")
    for name, entry in sorted(runs.items(), key=lambda item: median(runs, item[0])):
        t = median(runs, name)
        res = entry["median"].get("resolution_ns")
        res_text = "" if res is None else (f"{res / 1e6:g} ms" if res >= 1e6 else f"{res:g} ns")
        label = "`platform::tick_ms()` (the tick)" if name == "TickMs" else f"`{name}`"
        lines.append(f"| {label} | {fmt_ns(t)} ±{cv_percent(runs, name):.0f}% | {t / tick:.2f} | {res_text} |")
    return lines


def midi_sections(byte_runs, thread_runs):
    bytes_lines = ["| integer routine, per byte | ns |", "|---|---|"]
    for name in ("RealTimeByte", "CaptureClosed", "Posted"):
        bytes_lines.append(f"| `{name}` | {fmt_ns(median(byte_runs, name))} ±{cv_percent(byte_runs, name):.0f}% |")

    peers = [("Post", "`post_message`"), ("FetchAdd", "bare `fetch_add`"),
             ("MutexRingPost", "`std::mutex` ring, same slot layout"),
             ("JackMutexPost", "JACK ringbuffer under `std::mutex`")]

    def per_message_ns(name, threads):
        run = f"{name}/real_time/threads:{threads}"
        return 1e9 / median(thread_runs, run, "items_per_second"), run

    lines = ["| posting, ns per message (all threads together) | "
             + " | ".join(f"{t} thread{'s' if t > 1 else ''}" for t in THREADS) + " |",
             "|---|" + "---|" * len(THREADS)]
    for name, what in peers:
        cells = []
        for t in THREADS:
            ns, run = per_message_ns(name, t)
            ours, _ = per_message_ns("Post", t)
            cells.append(f"{fmt_ns(ns)} ({ours / ns:.2f}×) ±{cv_percent(thread_runs, run):.0f}%")
        lines.append(f"| {what} | " + " | ".join(cells) + " |")
    checks = []
    for t in THREADS[1:]:
        ours, _ = per_message_ns("Post", t)
        for peer in ("MutexRingPost", "JackMutexPost"):
            ns, _ = per_message_ns(peer, t)
            checks.append((f"posting ahead of `{peer}` at {t} threads (ratio {ours / ns:.2f})", ours < ns))
    return bytes_lines, lines, checks


def latency_section(latency):
    lines = ["| reader | ring | p50 ns | p99 ns | p99.9 ns | max ns | frames read | frames lost | blocks dropped |",
             "|---|---|---|---|---|---|---|---|---|"]
    for run in latency["runs"]:
        pause = run["reader_pause_us"]
        reader = "reads without pause" if pause == 0 else f"sleeps {pause} µs between reads"
        for ring, label in (("perform", "`perform_block`"), ("jack_interleaved", "JACK interleaved")):
            r = run[ring]
            ns = r["ns"]
            lines.append(f"| {reader} | {label} | {ns['p50']} | {ns['p99']} | {ns['p999']} | {ns['max']} | "
                         f"{r['frames_read']:,} | {r['frames_lost']:,} | {r['dropped_blocks']:,} |")
    t = latency["timer_ns"]
    lines.append(f"| (none) | the steady clock pair alone | {t['p50']} | {t['p99']} | {t['p999']} | {t['max']} | | | |")
    faults = latency["lap_page_faults"]
    fault_lines = ["| ring, one lap after creation | page faults of the writing thread |", "|---|---|"]
    labels = {"perform": "our region (made resident at creation, nothing locked)",
              "jack_unlocked": "JACK ringbuffer, as created",
              "jack_ringbuffer_mlock": "JACK ringbuffer after `jack_ringbuffer_mlock`",
              "jack_mlock": "JACK ringbuffer after `mlock(2)` of its buffer"}
    for key, label in labels.items():
        fault_lines.append(f"| {label} | {faults[key]['faults']} |")
    checks = [(f"no page fault over a lap of our ring ({faults['perform']['faults']})",
               faults["perform"]["faults"] == 0)]
    return lines, fault_lines, checks


def fault_notes(faults):
    notes = []
    if faults["jack_ringbuffer_mlock"]["faults"] > 0 and faults["jack_mlock"]["faults"] == 0:
        notes.append("`jack_ringbuffer_mlock` reported success here but left the buffer to be faulted in page "
                     "by page (this build of the library locks nothing); only an `mlock(2)` of the buffer by "
                     "the caller made it resident.")
    if faults["perform"]["faults"] == 0:
        notes.append("Our region takes no fault without locking anything: creation makes it resident and "
                     "writable (`MADV_POPULATE_WRITE`).")
    return [" ".join(notes)] if notes else []


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    run_dir, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    context, audio = load_benchmarks(run_dir / "qzmain.json")
    _, ticks = load_benchmarks(run_dir / "tick.json")
    _, midi_bytes = load_benchmarks(run_dir / "midi_bytes.json")
    _, midi_threads = load_benchmarks(run_dir / "midi_threads.json")
    latency = json.loads((run_dir / "latency.json").read_text())
    meta = json.loads((run_dir / "meta.json").read_text())

    audio_lines, audio_checks, audio_note = audio_section(audio)
    byte_lines, post_lines, post_checks = midi_sections(midi_bytes, midi_threads)
    latency_lines, fault_lines, fault_checks = latency_section(latency)
    tick_lines = tick_section(ticks)
    checks = audio_checks + post_checks + fault_checks

    doc = [
        "# Performance",
        "",
        "Written by `scripts/bench.sh` from one run; do not edit by hand. Every figure is the median of "
        f"{meta['repetitions']} repetitions (± the coefficient of variation), the repetitions of all cases "
        "interleaved in random order, so that a slow moment of the machine spreads over every case instead of "
        "favouring one. Compare cases by their ratios within this run, not with figures from another machine "
        "or another run.",
        "",
        f"- date: {meta['date']}",
        f"- machine: {meta['cpu']}, {context['num_cpus']} CPUs; kernel {meta['kernel']}, clock source "
        f"{meta['clocksource']}",
        f"- compiler: {meta['compiler']}; native preset (RelWithDebInfo, -O2)",
        f"- pinning: single-threaded cases on CPU {meta['cpu_single']}; posting threads on CPUs "
        f"{meta['cpus_threads']}; latency writer on CPU {meta['writer_cpu']}, reader process on CPU "
        f"{meta['reader_cpu']}",
        f"- load average (1, 5, 15 min) before and after: {meta['load_before']} / {meta['load_after']}; "
        "this run itself keeps one or two CPUs busy, eight in the posting cases",
        *([f"- {meta['note']}"] if meta["note"] else []),
        "",
        "## Checks",
        "",
        "| check | holds |",
        "|---|---|",
        *[f"| {text} | {verdict(ok)} |" for text, ok in checks],
        "",
        "## Audio: one block into the ring",
        "",
        "Each case moves a stereo block of doubles into a ring of 524,288 frames of two floats (4 MiB), "
        "walking through it block by block. In brackets: perform's time over the case's, so below 1 means "
        "perform is faster.",
        "",
        *audio_lines,
        "",
        audio_note,
        "",
        "Our copy stores each frame's two floats as one relaxed 64-bit atomic store (readers in the same "
        "process may load the slot meanwhile), two frames converted by one pair of SSE2 instructions, over "
        "the one or two runs of consecutive slots that a block covers. One store a frame is the floor for "
        "atomic stores: the compiler neither merges nor vectorises them, and no wider store is a lock-free "
        "atomic. The vectorised loop stores four frames in one plain 32-byte store: faster, but not an atomic "
        "access in C++, so it would race with a reader in the same process (as the thread sanitizer reports "
        "for plain stores into the slots), "
        "and x86-64 promises a store lands whole only up to 8 bytes (16 for aligned vector moves on "
        "processors with AVX), never for 32.",
        "",
        "## The tick",
        "",
        "Candidates for the tick on Linux, read as `clock_gettime` (through the vDSO where the kernel offers "
        "the clock there) and, for comparison, by the system call itself. `GetTickCount64` moves in steps of "
        "typically 15.6 ms; the tick is `CLOCK_MONOTONIC_COARSE` (README, \"Sections on POSIX, and the clock\").",
        "",
        *tick_lines,
        "",
        "## MIDI",
        "",
        *byte_lines,
        "",
        "Posting one note-on from 1 to 8 threads into one ring. In brackets: our time over the peer's, so "
        "below 1 means we are faster.",
        "",
        *post_lines,
        "",
        "From two threads up a post costs what moving its slot's cache line between cores costs: consecutive "
        "events go to adjacent 32-byte slots, two to a 64-byte line, so threads posting at once write the "
        "same line, each with two exchanges on its commit word and three stores between them (a bare "
        "`fetch_add` on the sequence word alone stays cheap). A mutex instead lets one thread post a run of "
        "events while the others sleep, which can come out level or ahead when the scheduler happens to keep "
        "the lock holder running, and far behind when it preempts it; hence the mutex peers' wide spread. "
        "The region's layout and the commit protocol fix both the slots and the exchanges.",
        "",
        "## Perform's tail under a reader process",
        "",
        f"{latency['blocks']:,} blocks of {latency['block_frames']} frames, back to back, each timed with the "
        "steady clock (its own cost is the last row), while a reader process takes everything new from the "
        "ring: for ours the consumer library (`AudioReader`) on the region opened by name, for JACK "
        "`jack_ringbuffer_read` on a ringbuffer in shared memory locked with `mlock(2)`. A reader that reads "
        "without pause keeps the header's cache line moving between the two cores on every block; perform "
        "makes four exchanges on that line per block, in the order the protocol fixes, where JACK's writer "
        "reads the reader's pointer and stores its own. The writer runs blocks back to back, hundreds of "
        "times faster than real time, so a reader may fall behind: ours then loses the overwritten frames "
        "(the ring never refuses a block), JACK's writer has to drop blocks that do not fit.",
        "",
        *latency_lines,
        "",
        "## Page faults",
        "",
        "Faults of the writing thread (`getrusage(RUSAGE_THREAD)`) over one full lap of the ring in 64-frame "
        "blocks, right after creation, before any reader process exists.",
        "",
        *fault_lines,
        "",
        *fault_notes(latency["lap_page_faults"]),
        "",
    ]
    out.write_text("\n".join(doc))
    failed = [t for t, ok in checks if not ok]
    for t in failed:
        print(f"bench_report: check failed: {t}", file=sys.stderr)


if __name__ == "__main__":
    main()
