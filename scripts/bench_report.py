#!/usr/bin/env python3
"""Turns one run of scripts/bench.sh (the JSON files in RUN_DIR) into
docs/performance.md: tables of medians and ranges over the repetitions, each
case also as a ratio to its peers of the same run (repetition by repetition),
the checks that must hold on every run and the targets, computed from them.
Exits 1 if a check fails.

usage: bench_report.py RUN_DIR OUT.md
"""
import json
import pathlib
import statistics
import sys

BLOCKS = (64, 512, 4096)
THREADS = (1, 2, 4, 8)
READER_BLOCKS = (64, 16384)
# Loops compiled into the audio benchmark run at these placements (bytes past
# their first placement); the plug-in's perform runs where the linker put it.
SHIFTS = (0, 16, 32, 48)


class Runs:
    """The repetitions of each case of one Google Benchmark JSON file, in the
    order of their repetition index: with random interleaving, repetition i
    of every case ran in the same round, so case a's i-th over case b's i-th
    compares two cases under the same state of the machine."""

    def __init__(self, path):
        data = json.loads(path.read_text())
        self.context = data["context"]
        self.reps = {}
        for entry in data["benchmarks"]:
            if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
                continue
            self.reps.setdefault(entry["run_name"], {})[entry.get("repetition_index", 0)] = entry

    def __contains__(self, name):
        return name in self.reps

    def names(self):
        return list(self.reps)

    def values(self, name, key="real_time"):
        if name not in self.reps:
            raise SystemExit(f"bench_report: no repetitions of {name}: did the benchmark run?")
        return {i: e[key] for i, e in self.reps[name].items() if key in e}

    def median(self, name, key="real_time"):
        return statistics.median(self.values(name, key).values())


def spread(values):
    """(median, least, most) of a list of figures."""
    values = list(values)
    return statistics.median(values), min(values), max(values)


def paired_ratios(a, b):
    """a's repetition i over b's repetition i, for every i both have."""
    return [a[i] / b[i] for i in a if i in b and b[i]]


def fmt_ns(ns):
    return f"{ns:.1f}" if ns < 100 else f"{ns:.0f}"


def fmt_ratio(ratios):
    m, lo, hi = spread(ratios)
    return f"{m:.2f} ({lo:.2f}–{hi:.2f})"


def fmt_times(values):
    m, lo, hi = spread(values)
    return f"{fmt_ns(m)} ({fmt_ns(lo)}–{fmt_ns(hi)})"


def verdict(ok):
    return "yes" if ok else "**no**"


def case_runs(runs, name, n):
    """The run names of a case at one block size: one per placement for the
    loops compiled into the benchmark, one for the others."""
    placed = [f"{name}/shift:{s}/{n}" for s in SHIFTS]
    if all(p in runs for p in placed):
        return placed
    return [f"{name}/{n}"]


def case_values(runs, name, n):
    """Every repetition of a case at every placement, as (placement, rep) -> ns."""
    out = {}
    for run in case_runs(runs, name, n):
        for i, v in runs.values(run).items():
            out[(run, i)] = v
    return out


def ratios_to(runs, numerator, name, n):
    """numerator's repetition i over the case's repetition i, at every
    placement of the case."""
    ours = runs.values(f"{numerator}/{n}") if f"{numerator}/{n}" in runs else None
    out = []
    for run in case_runs(runs, name, n):
        theirs = runs.values(run)
        if ours is None:  # the numerator is placed too: pair placement by placement
            ours_run = run.replace(f"{name}/", f"{numerator}/", 1)
            out += paired_ratios(runs.values(ours_run), theirs)
        else:
            out += paired_ratios(ours, theirs)
    return out


AUDIO_CASES = [
    ("Perform", "perform of the built plug-in `qzmain~.so`, capture open (tick, header words, copy)"),
    ("RingCopy", "its ring copy alone, compiled into the benchmark"),
    ("FloatStores", "the copy as it was: two relaxed float stores a frame"),
    ("BareScalarLoop", "bare interleaving loop, plain stores"),
    ("VectorisedLoop", "the same loop vectorised (AVX2, 32-byte stores)"),
    ("Memcpy", "memcpy of frames converted beforehand"),
    ("JackInterleaved", "JACK: convert to scratch, one jack_ringbuffer_write"),
    ("JackTwoMono", "JACK: two mono ringbuffers"),
]


def audio_section(runs):
    lines = [
        "| case | " + " | ".join(f"{n} frames: ns | perform ÷ case" for n in BLOCKS) + " |",
        "|---|" + "---|---|" * len(BLOCKS),
    ]
    for name, what in AUDIO_CASES:
        if not all(r in runs for r in case_runs(runs, name, 64)):
            continue
        cells = []
        for n in BLOCKS:
            cells.append(fmt_times(case_values(runs, name, n).values()))
            cells.append("1" if name == "Perform" else fmt_ratio(ratios_to(runs, "Perform", name, n)))
        lines.append(f"| `{name}`: {what} | " + " | ".join(cells) + " |")

    placement = ["| case | " + " | ".join(f"{n} frames: medians at +0/+16/+32/+48 bytes, slowest ÷ fastest"
                                         for n in BLOCKS) + " |",
                 "|---|" + "---|" * len(BLOCKS)]
    for name, _ in AUDIO_CASES:
        if len(case_runs(runs, name, 64)) == 1:
            continue
        cells = []
        for n in BLOCKS:
            medians = [runs.median(r) for r in case_runs(runs, name, n)]
            cells.append(" / ".join(fmt_ns(m) for m in medians) + f", {max(medians) / min(medians):.2f}")
        placement.append(f"| `{name}` | " + " | ".join(cells) + " |")

    jack = {n: ratios_to(runs, "Perform", "JackInterleaved", n) for n in BLOCKS}
    copy_vs_floats = ratios_to(runs, "RingCopy", "FloatStores", 4096)
    checks = [
        (f"perform ahead of JACK's interleaved path at {n} frames (perform ÷ JACK {fmt_ratio(jack[n])}: "
         "median below 1)", statistics.median(jack[n]) < 1.0) for n in (512, 4096)
    ]
    checks.append((f"the ring copy at most 0.8 of the copy as it was at 4096 frames (ratio "
                   f"{fmt_ratio(copy_vs_floats)}: median)", statistics.median(copy_vs_floats) <= 0.8))
    targets = [(f"perform ÷ JACK interleaved at {n} frames ≤ {limit}", fmt_ratio(jack[n]),
                statistics.median(jack[n]) <= limit) for n, limit in ((64, 0.95), (512, 0.8), (4096, 0.8))]
    note = (f"Per block, perform's fixed part (`Perform` less `RingCopy`, medians) comes to "
            f"{runs.median('Perform/64') - statistics.median(case_values(runs, 'RingCopy', 64).values()):.1f} ns "
            "at 64 frames: the tick, the header words' loads and, in the steady state, two locked exchanges "
            "(the frame total, and the write index, whose exchange waits for the block's stores to drain); "
            "the sample rate and the heartbeat already hold their values within a tick and are not written. "
            "It decides the comparison with JACK at 64 frames; from 512 frames on the copy does.")
    return lines, placement, checks, targets, note


def tick_section(runs):
    lines = ["| clock, as read | ns per read | ÷ tick_ms | resolution |", "|---|---|---|---|"]
    tick = runs.values("TickMs")
    for name in sorted(runs.names(), key=runs.median):
        res = runs.values(name, "resolution_ns")
        res_ns = statistics.median(res.values()) if res else None
        res_text = "" if res_ns is None else (f"{res_ns / 1e6:g} ms" if res_ns >= 1e6 else f"{res_ns:g} ns")
        label = "`platform::tick_ms()` (the tick)" if name == "TickMs" else f"`{name}`"
        ratio = "1" if name == "TickMs" else fmt_ratio(paired_ratios(runs.values(name), tick))
        lines.append(f"| {label} | {fmt_times(runs.values(name).values())} | {ratio} | {res_text} |")
    return lines


def midi_sections(byte_runs, thread_runs):
    bytes_lines = ["| integer routine, per byte | ns |", "|---|---|"]
    for name in ("RealTimeByte", "CaptureClosed", "Posted"):
        bytes_lines.append(f"| `{name}` | {fmt_times(byte_runs.values(name).values())} |")

    peers = [("Post", "`post_message`"), ("FetchAdd", "bare `fetch_add`"),
             ("MutexRingPost", "`std::mutex` ring, same slot layout"),
             ("JackMutexPost", "JACK ringbuffer under `std::mutex`")]

    def per_message_ns(name, threads):
        run = f"{name}/real_time/threads:{threads}"
        return {i: 1e9 / v for i, v in thread_runs.values(run, "items_per_second").items() if v}

    lines = ["| posting, ns per message (all threads together); ours ÷ peer | "
             + " | ".join(f"{t} thread{'s' if t > 1 else ''}" for t in THREADS) + " |",
             "|---|" + "---|" * len(THREADS)]
    for name, what in peers:
        cells = []
        for t in THREADS:
            ns = per_message_ns(name, t)
            ratio = "1" if name == "Post" else fmt_ratio(paired_ratios(per_message_ns("Post", t), ns))
            cells.append(f"{fmt_times(ns.values())}; {ratio}")
        lines.append(f"| {what} | " + " | ".join(cells) + " |")
    return bytes_lines, lines


def reader_section(runs):
    lines = ["| read of one block, published just before | " + " | ".join(f"{n} frames: ns" for n in READER_BLOCKS)
             + " |", "|---|" + "---|" * len(READER_BLOCKS)]
    for name, what in (("CppReader", "C++ `AudioReader::read`"), ("CInterface", "C `qzr_audio_reader_read`")):
        lines.append(f"| {what} | " + " | ".join(fmt_times(runs.values(f"{name}/{n}").values())
                                                 for n in READER_BLOCKS) + " |")
    ratios = {n: paired_ratios(runs.values(f"CInterface/{n}"), runs.values(f"CppReader/{n}")) for n in READER_BLOCKS}
    lines.append("| C ÷ C++ | " + " | ".join(fmt_ratio(ratios[n]) for n in READER_BLOCKS) + " |")
    targets = [(f"C interface ÷ C++ reader at {n} frames ≤ 1.1", fmt_ratio(ratios[n]),
                statistics.median(ratios[n]) <= 1.1) for n in READER_BLOCKS]
    return lines, targets


def latency_section(latency):
    lines = ["| reader | ring | p50 ns | p99 ns | p99.9 ns | max ns | frames read | frames lost | blocks dropped |",
             "|---|---|---|---|---|---|---|---|---|"]
    by_pause = {}
    for run in latency["runs"]:
        by_pause.setdefault(run["reader_pause_us"], []).append(run)
    ratio_lines = ["| reader | perform ÷ JACK, p50 | perform ÷ JACK, p99.9 |", "|---|---|---|"]
    targets = []
    for pause, rounds in by_pause.items():
        reader = "reads without pause" if pause == 0 else f"sleeps {pause} µs between reads"
        for ring, label in (("perform", "`perform_block`"), ("jack_interleaved", "JACK interleaved")):
            cells = [fmt_times(r[ring]["ns"][q] for r in rounds) for q in ("p50", "p99", "p999", "max")]
            read = sum(r[ring]["frames_read"] for r in rounds)
            lost = sum(r[ring]["frames_lost"] for r in rounds)
            dropped = sum(r[ring]["dropped_blocks"] for r in rounds)
            lines.append(f"| {reader} | {label} | " + " | ".join(cells) + f" | {read:,} | {lost:,} | {dropped:,} |")
        ratios = {q: [r["perform"]["ns"][q] / r["jack_interleaved"]["ns"][q] for r in rounds] for q in ("p50", "p999")}
        ratio_lines.append(f"| {reader} | {fmt_ratio(ratios['p50'])} | {fmt_ratio(ratios['p999'])} |")
        if pause == 0:
            for q, label in (("p50", "p50"), ("p999", "p99.9")):
                targets.append((f"perform's {label} under a spinning reader no worse than JACK's (perform ÷ JACK ≤ 1)",
                                fmt_ratio(ratios[q]), statistics.median(ratios[q]) <= 1.0))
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
    return lines, ratio_lines, fault_lines, checks, targets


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


def plugin_ratio_section(native, wine):
    """The plug-in file's perform over the bare scalar loop, round by round,
    natively and (if it ran) the Windows plug-in under Wine."""
    lines = ["| perform ÷ bare scalar loop | " + " | ".join(f"{n} frames" for n in BLOCKS) + " |",
             "|---|" + "---|" * len(BLOCKS)]
    ratios = {}
    for label, data in (("native plug-in (`qzmain~.so`)", native), ("Windows plug-in under Wine (`qzmain~.mxe64`)", wine)):
        if data is None:
            continue
        sizes = data["block_sizes"]
        ratios[label] = {n: [p / s for p, s in zip(sizes[str(n)]["perform"], sizes[str(n)]["scalar"])] for n in BLOCKS}
        lines.append(f"| {label} | " + " | ".join(fmt_ratio(ratios[label][n]) for n in BLOCKS) + " |")
    targets = []
    if len(ratios) == 2:
        native_r, wine_r = ratios.values()
        for n in BLOCKS:
            w, nat = statistics.median(wine_r[n]), statistics.median(native_r[n])
            targets.append((f"Windows plug-in under Wine ÷ bare scalar loop no worse than native at {n} frames",
                            f"{w:.2f} against {nat:.2f}", w <= nat))
    return lines, targets


def gst_section(gst):
    """qzaudiosrc's CPU per second of audio beside audiotestsrc and qzcapture
    (round by round), and the latency it adds."""
    if gst is None:
        return ["(not measured: the GStreamer plug-in was not built)"]
    rounds = gst["rounds"]
    lines = [
        "| pipeline or program | CPU per second of 48 kHz stereo (ms) | qzaudiosrc over it |",
        "|---|---|---|",
    ]
    for name, label in (("qzaudiosrc", "`qzaudiosrc blocksize=64 ! fakesink`"),
                        ("audiotestsrc", "`audiotestsrc is-live=true samplesperbuffer=64 ! fakesink`"),
                        ("qzcapture", "`qzcapture` (WAV and MIDI files)")):
        ms = [r[name] * 1e3 for r in rounds]
        ratio = "" if name == "qzaudiosrc" else fmt_ratio([r["qzaudiosrc"] / r[name] for r in rounds if r[name]])
        lines.append(f"| {label} | {fmt_times(ms)} | {ratio} |")
    latency = gst["latency_ns"]
    lines += [
        "",
        f"Added latency, from qzmain~ publishing a block to qzaudiosrc pushing the buffer that ends with it "
        f"({gst['block_frames']}-frame blocks on both sides, {latency['buffers']:,} buffers): "
        f"p50 {latency['p50'] / 1e3:.0f} us, p99 {latency['p99'] / 1e3:.0f} us, most {latency['max'] / 1e3:.0f} us.",
    ]
    return lines


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    run_dir, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    audio = Runs(run_dir / "qzmain.json")
    context = audio.context
    ticks = Runs(run_dir / "tick.json")
    midi_bytes = Runs(run_dir / "midi_bytes.json")
    midi_threads = Runs(run_dir / "midi_threads.json")
    reader = Runs(run_dir / "reader.json")
    ratio_native = json.loads((run_dir / "plugin_ratio_native.json").read_text())
    wine_file = run_dir / "plugin_ratio_wine.json"
    ratio_wine = json.loads(wine_file.read_text()) if wine_file.exists() else None
    latency = json.loads((run_dir / "latency.json").read_text())
    meta = json.loads((run_dir / "meta.json").read_text())
    gst_file = run_dir / "gst.json"
    gst = json.loads(gst_file.read_text()) if gst_file.exists() else None

    audio_lines, placement_lines, audio_checks, audio_targets, audio_note = audio_section(audio)
    byte_lines, post_lines = midi_sections(midi_bytes, midi_threads)
    reader_lines, reader_targets = reader_section(reader)
    latency_lines, latency_ratio_lines, fault_lines, fault_checks, latency_targets = latency_section(latency)
    tick_lines = tick_section(ticks)
    plugin_lines, plugin_targets = plugin_ratio_section(ratio_native, ratio_wine)
    checks = audio_checks + fault_checks
    targets = audio_targets + plugin_targets + latency_targets + reader_targets

    doc = [
        "# Performance",
        "",
        "Written by `scripts/bench.sh` from one run; do not edit by hand. Each case ran "
        f"{meta['repetitions']} times, the repetitions of all cases interleaved in random order, so that a slow "
        "moment of the machine spreads over every case instead of favouring one. A time is the median of the "
        "repetitions with their range (least–most) in brackets; a ratio of two cases is taken repetition by "
        "repetition (the i-th of one over the i-th of the other, which ran in the same round) and given as the "
        "median of those ratios with their range. Compare cases by their ratios within this run, not with "
        "figures from another machine or another run.",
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
        "What must hold in every run, with a margin the spread of a loaded machine does not eat: "
        "`scripts/bench.sh` fails if one does not.",
        "",
        "| check | holds |",
        "|---|---|",
        *[f"| {text} | {verdict(ok)} |" for text, ok in checks],
        "",
        "## Targets",
        "",
        "Aims whose margin is smaller than what a busy machine moves a figure by: reported, not enforced.",
        "",
        "| target | this run: median (range) | median meets it |",
        "|---|---|---|",
        *[f"| {text} | {figure} | {verdict(ok)} |" for text, figure, ok in targets],
        "",
        "## Audio: one block into the ring",
        "",
        "Each case moves a stereo block of doubles into a ring of 524,288 frames of two floats (4 MiB), "
        "walking through it block by block. `Perform` is the perform routine of the built plug-in file, "
        "loaded by the stand-in host as the host loads a plug-in, called as the host calls it, on the "
        "region opened by name: the code that ships, where the linker placed it. The loops compiled into "
        "the benchmark run at four placements, 16 bytes apart (their times and ratios below pool all four); "
        "perform ÷ case below 1 means perform is faster.",
        "",
        *audio_lines,
        "",
        audio_note,
        "",
        "Where a loop lands in memory can change its speed: the medians of each compiled loop at its four "
        "placements, and the slowest over the fastest. The plug-in's copy loop (40 bytes) is built to start "
        "on a 64-byte boundary (`-falign-loops=64` for the tap's logic), so that it sits in one line of "
        "instruction fetch wherever the linker puts the function, in the `.so` and in the `.mxe64` alike.",
        "",
        *placement_lines,
        "",
        "Our copy stores each frame's two floats together (readers in the same process may load the slot "
        "meanwhile), straight from the vector register in which one pair of SSE2 instructions converted two "
        "frames, over the one or two runs of consecutive slots that a block covers. Where the processor "
        "reports AVX in CPUID, it carries out an aligned 16-byte SSE move as one atomic access, so both frames "
        "go out in one `movaps` from each 16-byte boundary (a run that starts off such a boundary stores its "
        "first frame alone); elsewhere each frame is one 8-byte store (`movlps`, `movhps`)"
        + ("; this machine reports AVX, so the runs above used the 16-byte stores. "
           if meta.get("avx") is True else
           "; this machine does not report AVX, so the runs above used the 8-byte stores. "
           if meta.get("avx") is False else ". ")
        + "That is the floor for stores that land whole: the compiler neither merges nor vectorises atomic "
        "stores, and x86-64 promises that a store lands whole only up to 8 bytes, 16 for aligned vector moves "
        "on processors with AVX, never for 32. The vectorised loop stores four frames in one plain 32-byte "
        "store: faster, but not an atomic access, so it would race with a reader in the same process (as the "
        "thread sanitizer reports for plain stores into the slots).",
        "",
        "## The plug-in file, natively and under Wine",
        "",
        "The perform routine of the built plug-in over a bare scalar loop of plain stores compiled into the "
        "same program (`bench/plugin_ratio`), which loads the plug-in through the stand-in host: natively the "
        "`.so`, and the cross-built program with the `.mxe64` under Wine, each round timing both, "
        f"{ratio_native['rounds'] if 'rounds' in ratio_native else meta['repetitions']} rounds. Each ratio is "
        "within one build, so that the two rows compare what the Windows build and its runtime cost against "
        "the native one" + ("" if ratio_wine is not None else " (the Wine run was left out: QZ_BENCH_WINDOWS=0)")
        + ".",
        "",
        *plugin_lines,
        "",
        "## Reading: the C interface and the C++ reader",
        "",
        "One block published by moving the write index, then read back; the C interface reads straight "
        "into the caller's array, and tells a region truncated by another process from the fault count of "
        "its guarded view (two loads before the read, one after) rather than by asking for the object's "
        "size, a system call.",
        "",
        *reader_lines,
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
        "Posting one note-on from 1 to 8 threads into one ring. Every peer passes the same gates as "
        "`post_message` (owner, accepted owner, the clock, the deadline) and reads the write index before it "
        "takes its lock, so that its lock guards only what our sequence number and commit word guard. After "
        "the semicolon: our time over the peer's, so below 1 means we are faster.",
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
        f"{latency.get('rounds', 1)} rounds of {latency['blocks']:,} blocks of {latency['block_frames']} frames "
        "for each ring, ours and JACK's in turn, back to back, each block timed with the steady clock (its own "
        "cost is the last row), while a reader process takes everything new from the ring: for ours the "
        "consumer library (`AudioReader`) on the region opened by name, for JACK `jack_ringbuffer_read` on a "
        "ringbuffer in shared memory locked with `mlock(2)`. A reader that reads without pause keeps the "
        "header's cache line moving between the two cores on every block; perform makes two locked exchanges "
        "on that line per block in the steady state, each of which waits until the line is back (perform asks "
        "for it ahead with `prefetchw`, beside the tick read and the drain of the block's stores), where JACK's "
        "writer reads the reader's pointer and stores its own, a plain store that waits for nothing. The writer runs blocks back to back, hundreds of times faster than real time, so a reader "
        "may fall behind: ours then loses the overwritten frames (the ring never refuses a block), JACK's "
        "writer has to drop blocks that do not fit. Percentiles are the median over the rounds (range).",
        "",
        *latency_lines,
        "",
        *latency_ratio_lines,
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
        "## The GStreamer source",
        "",
        f"{len(gst['rounds']) if gst else 0} rounds of {gst['seconds'] if gst else 0} s each, while qzrun plays the "
        "real qzmain~ in 64-frame blocks paced in real time: in each round `qzaudiosrc` in a pipeline of this "
        "process, GStreamer's own live test source in the same process, and `qzcapture` recording the same stream "
        "in a process of its own, one after the other; CPU time (user and system) from `getrusage`, the ratio "
        "taken round by round. All three poll or wake every block or half millisecond, so their cost is mostly "
        "waking up. qzrun logs when it published each block; each buffer's last frame names its block "
        "(the session's right channel counts frames), and the time the buffer left the element is taken at its "
        "source pad.",
        "",
        *gst_section(gst),
        "",
    ]
    out.write_text("\n".join(doc))
    failed = [t for t, ok in checks if not ok]
    for t in failed:
        print(f"bench_report: check failed: {t}", file=sys.stderr)
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
