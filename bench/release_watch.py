"""Releases, seen from outside in the release set.

The heart-rate worker waits on its semaphore from about 10 s into a cycle
until the next release, and the release takes it off the semaphore's wait
queue in the same operation.  The bench samples that queue (GETNCNT) about
every millisecond near a release; each release is the pair [after, by]: the
start of the last sample that still saw the worker waiting, and the end of the
first that did not.  The first release is also seen in the semaphore's
last-changed-by process (GETPID), which only it or the worker's first take can
change, since the worker may wait only a moment before it; the heart-rate
semaphore must therefore start at 0.  So "after" is never later than the
release itself.

ReleaseWatcher holds that reasoning and nothing else: it is fed one sample at
a time (when it was taken, what it saw, and the worker's records when asked
for) and keeps the releases it is sure of, in fake seconds from the start.
"""


class ReleaseWatcher:
    # A release keeps the worker off its semaphore for its 10-second pause; a
    # dip of a moment (an emulator restarting an interrupted wait) is not one.
    # So a release counts once the worker has stayed away this long (fake s).
    CONFIRM_S = 2

    def __init__(self, start, speed, set_before_start):
        """start: the real moment (monotonic) before which no release can
        come; speed: fake seconds per real one; set_before_start: whether the
        release set was there already (its last-changed-by process is then
        whatever an earlier run left)."""
        self.start, self.speed, self.set_before_start = start, speed, set_before_start
        self.releases = []  # [after, by] in fake seconds, in order
        self.unseen = 0  # releases found from the records, not seen
        self.waiting_since = self.accounted_at = start
        self.was_waiting = False
        self.initial_pid = None
        self.candidate = None  # a release seen, not yet sure

    def fake(self, t):
        return (t - self.start) * self.speed

    def wants_records(self, sample):
        """Whether the worker's records must come with this sample: whenever
        it is back in its wait, once there is a release to square them with."""
        return sample is not None and bool(sample[0]) and bool(self.releases)

    def look(self, before, after, sample, writes=None):
        """One sample, taken between the real moments before and after:
        None while there is no set, else (processes waiting on semaphore 0,
        the last process to change it); writes: the worker's records so far,
        when wants_records said so and they could be read."""
        if sample is None:
            self.waiting_since = before  # no set yet: no release yet either
            return
        waiting, last_pid = sample
        if self.initial_pid is None:
            self.initial_pid = last_pid if self.set_before_start else 0
        if not self.releases:
            # The worker may wait only the few forks after its own before the
            # first release, too short to be sure of seeing; the first release
            # also leaves its mark as the last process to touch the semaphore.
            released = last_pid != self.initial_pid or (waiting == 0 and self.was_waiting)
        else:
            released = waiting == 0 and self.was_waiting
        if writes is not None:
            self.square_with_records(writes, before, after)
        if released and self.candidate is None:
            self.candidate = [self.fake(self.waiting_since), self.fake(after)]
        elif self.candidate is not None and waiting:
            self.candidate = None  # back at once: a dip
        if self.candidate is not None and self.fake(after) - self.candidate[1] >= self.CONFIRM_S:
            self.releases.append(self.candidate)
            self.candidate = None
        if self.candidate is None and (waiting or not self.releases):
            self.waiting_since = before
        self.was_waiting = bool(waiting)

    def square_with_records(self, writes, before, after):
        """The bench can miss a release: held up on a busy machine for longer
        than the worker's pause, it finds the worker waiting, or pausing, at
        both looks.  The records tell: one per pass, each answering one
        release, all written whenever it is back in its wait.  A release it
        answered that the bench has not seen came after the last look at which
        every release was accounted for, and before this one; one seen just
        before is kept if the records say so, else it was a dip."""
        if self.candidate is not None:
            if writes > len(self.releases):
                self.releases.append(self.candidate)
            self.candidate = None
        missed = writes - len(self.releases)
        if missed > 0:
            # Which of the releases since the last accounted look came first is
            # not known: all of them get the one bracket that holds them all.
            since = [self.fake(self.accounted_at), self.fake(after)]
            first = next((i for i, r in enumerate(self.releases) if r[0] >= since[0]),
                         len(self.releases))
            self.releases[first:] = [list(since) for _ in range(len(self.releases) - first)]
            self.releases += [list(since) for _ in range(missed)]
            self.unseen += missed
        self.accounted_at = before

    def next_look(self, now, release_poll):
        """Real seconds until the next sample is worth taking."""
        if not self.releases:
            # Until the first release, without pause, for a while.
            return 0.0 if now - self.start < 3 else 0.001
        # Close to a release (the worker waiting and most of a cycle gone since
        # the last one), every millisecond; otherwise now and then.
        near = self.was_waiting and self.fake(now) - self.releases[-1][0] >= 17
        return release_poll if near else 0.02
