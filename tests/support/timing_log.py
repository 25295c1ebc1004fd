"""qzrun's --timing-log, read by the clock tests: each block's write index
and the system time (ns) at which qzrun published it, one line each."""


def percentile(values, q):
    values = sorted(values)
    return values[int(q * (len(values) - 1))]


def published_blocks(log):
    """qzrun's timing log as [(frame, ns)], up to its last whole line (qzrun
    may still be writing it)."""
    text = log.read_text()
    return [tuple(map(int, line.split())) for line in text[:text.rfind("\n") + 1].splitlines()]


class LogLine:
    """The least-squares line of qzrun's publish times against frame over
    [first, last], and how far its publishes scatter from it (the producer's
    own jitter, on this machine, in this run). A loaded machine makes qzrun
    publish late, in bursts that tilt the line; the same fit with the late
    publishes left out (the device's own pace, nearly) says how far; and a
    qzrun that fell behind its own pace for much of the window moves both,
    where the times it was asked to publish at (its pace through its
    earliest publish) do not. An estimate is judged against the nearest of
    these lines."""

    def __init__(self, published, first, last, rate):
        self.rate = rate
        points = [(f, t) for f, t in published if first <= f <= last]
        self.n = len(points)
        self.mf, self.mt, self.slope, sxx, residuals = self.fit(points)
        self.sd = (sum(r * r for r in residuals) / max(self.n - 2, 1)) ** 0.5
        self.jitter_p99 = percentile([abs(r) for r in residuals], 0.99)
        # The line's own uncertainty, at its ends and in ppm.
        self.time_sd = self.sd * (1 / self.n + (last - first) ** 2 / 4 / sxx) ** 0.5
        self.ppm_sd = self.sd / sxx ** 0.5 / self.slope * 1e6
        # Late publishes out: those above the line by more than three times
        # the typical scatter, three times over.
        kept = points
        for _ in range(3):
            mf, mt, slope, _, r = self.fit(kept)
            typical = 1.4826 * percentile([abs(x) for x in r], 0.5) + 1
            kept = [p for p, x in zip(kept, r) if x <= 3 * typical]
        self.on_time = self.fit(kept)[:3]
        # qzrun publishes late, never early: its earliest publish in each
        # tenth of the window follows its own pace, however late the rest.
        tenth = (last - first) / 10
        earliest = [min(segment, key=lambda p: p[1] - self.slope * p[0]) for segment in
                    ([p for p in points if first + k * tenth <= p[0] <= first + (k + 1) * tenth] for k in range(10))
                    if segment]
        self.paced = self.fit(earliest)[2] if len(earliest) >= 3 else self.on_time[2]
        self.points = points

    def lines(self, asked=None):
        """(frame, ns, ns per frame) of each line: all the publishes, those
        on time, and with the deviation qzrun was asked for, the times it
        was asked to publish at: that pace, through its earliest publish
        (it waits for each block's time, and is never early)."""
        lines = [(self.mf, self.mt, self.slope), self.on_time]
        if asked is not None:
            slope = 1e9 / (self.rate * (1 + asked * 1e-6))
            f, t = min(self.points, key=lambda p: p[1] - slope * p[0])
            lines.append((f, t, slope))
        return lines

    @staticmethod
    def fit(points):
        n = len(points)
        mf = sum(f for f, _ in points) / n
        mt = sum(t for _, t in points) / n
        sxx = sum((f - mf) ** 2 for f, _ in points)
        slope = sum((f - mf) * (t - mt) for f, t in points) / sxx
        return mf, mt, slope, sxx, [t - (mt + slope * (f - mf)) for f, t in points]

    def at(self, frame):
        return self.mt + self.slope * (frame - self.mf)

    def ppm(self):
        return (1e9 / self.slope / self.rate - 1) * 1e6

    def time_off(self, frame, ns, asked=None):
        """How far ns lies from the lines' times of frame (0 between)."""
        times = [mt + slope * (frame - mf) for mf, mt, slope in self.lines(asked)]
        return max(min(times) - ns, ns - max(times), 0)

    def spread(self, first, last, asked=None):
        """How far apart the lines are over [first, last], in ns."""
        return max(max(times) - min(times) for times in
                   ([mt + slope * (f - mf) for mf, mt, slope in self.lines(asked)] for f in (first, last)))

    def on_time_ppm(self):
        return (1e9 / self.on_time[2] / self.rate - 1) * 1e6

    def paced_ppm(self):
        """The deviation qzrun paced its blocks at, by its earliest
        publishes."""
        return (1e9 / self.paced / self.rate - 1) * 1e6

    def ppm_off(self, ppm, asked=None):
        """How far ppm lies from the two lines' rates (0 between); with the
        rate qzrun was asked for, from all three (a qzrun that fell behind
        its own pace on a loaded machine ran at neither line's rate
        throughout)."""
        rates = [self.ppm(), self.on_time_ppm()] + ([] if asked is None else [asked])
        return max(min(rates) - ppm, ppm - max(rates), 0)
