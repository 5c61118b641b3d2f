"""The plot of search time against the number of vectors, one line per system and dim."""

COLOURS = {"tarnu_vec": "tab:red", "NumPy": "tab:blue", "FAISS": "tab:green", "FAISS bitmap": "tab:olive"}
LINE_STYLES = {128: "-", 768: "--"}
MARKERS = {128: "o", 768: "s"}


def _count_label(value, _position):
    if value >= 1e6:
        return f"{value / 1e6:g}M"
    if value >= 1e3:
        return f"{value / 1e3:g}k"
    return f"{value:g}"


def plot_search_times(figures, path):
    """Writes a PNG with two panels (no filter, 10% filter); returns False without matplotlib or data."""
    try:
        import matplotlib
    except ImportError:
        return False
    if not figures:
        return False
    matplotlib.use("Agg")
    from matplotlib import pyplot, ticker

    fig, axes = pyplot.subplots(1, 2, figsize=(13, 6.2), sharey=True)
    for axis, filtered in zip(axes, (False, True)):
        for dim in sorted({f.dim for f in figures}):
            for system, colour in COLOURS.items():
                points = [(f.vectors, f.seconds[system] * 1e3) for f in figures
                          if f.dim == dim and f.filtered == filtered and system in f.seconds]
                if not points:
                    continue
                xs, ys = zip(*points)
                axis.plot(xs, ys, color=colour, linestyle=LINE_STYLES.get(dim, ":"), marker=MARKERS.get(dim, "^"),
                          label=f"{system}, dim {dim}")
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xticks(sorted({f.vectors for f in figures}))
        axis.xaxis.set_major_formatter(ticker.FuncFormatter(_count_label))
        axis.xaxis.set_minor_formatter(ticker.NullFormatter())
        axis.set_title("no filter" if not filtered else "10% filter")
        axis.set_xlabel("vectors searched")
        axis.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("median time per query (ms), k = 10")
    handles = {}
    for axis in axes:
        for handle, label in zip(*axis.get_legend_handles_labels()):
            handles.setdefault(label, handle)
    # One column per system, a row per dim.
    labels = sorted(handles, key=lambda label: (list(COLOURS).index(label.split(",")[0]), int(label.rsplit(" ", 1)[1])))
    fig.legend([handles[label] for label in labels], labels, loc="lower center",
               ncol=len({label.split(",")[0] for label in labels}), fontsize=9, frameon=False)
    fig.suptitle("Exact top-10 dot-product search: tarnu_vec search_flat, NumPy, FAISS IndexFlatIP")
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    fig.savefig(path, dpi=120)
    pyplot.close(fig)
    return True
