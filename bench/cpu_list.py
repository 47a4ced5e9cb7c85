"""CPU lists as taskset takes them ("0-5", "1,3,6-7"), for the bench scripts."""


def cores_of(spec):
    """The CPU numbers a list names, in its order."""
    out = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out
