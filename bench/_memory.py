"""Resident-memory probes for the benchmarks (Linux /proc)."""


def _status_kib(key: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def rss_mib() -> float:
    return _status_kib("VmRSS") / 1024


def peak_mib() -> float:
    return _status_kib("VmHWM") / 1024


def reset_peak() -> None:
    """Makes the peak (VmHWM) restart from the current RSS."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
