# Set-up and checks. `make example` and `make test` each install what is missing:
# the Debian packages (with apt-get when run as root), then a .venv with the
# module built into it.
PYTHON ?= python3
VENV := .venv
VENV_PYTHON := $(VENV)/bin/python
APT_PACKAGES := liblmdb-dev pkg-config g++
PYTHON_PACKAGES := numpy pytest lmdb hypothesis mypy scikit-build-core cmake ninja
# Only `make bench` needs these: the peers it measures against, and the plot.
BENCH_PACKAGES := faiss-cpu matplotlib lmdb threadpoolctl

.PHONY: example test install system-packages bench

system-packages:
	@if pkg-config --exists lmdb 2>/dev/null && command -v g++ >/dev/null 2>&1; then :; \
	elif [ "$$(id -u)" = 0 ]; then \
	  echo "Installing $(APT_PACKAGES) with apt-get"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(APT_PACKAGES) >/dev/null; \
	else \
	  echo "Missing system packages; install them with:"; \
	  echo "  sudo apt-get install -y $(APT_PACKAGES)"; \
	  exit 1; \
	fi

$(VENV)/.packages: Makefile
	$(PYTHON) -m venv $(VENV)
	$(VENV_PYTHON) -m pip install -q --upgrade pip
	$(VENV_PYTHON) -m pip install -q $(PYTHON_PACKAGES)
	touch $@

install: system-packages $(VENV)/.packages
	$(VENV_PYTHON) -m pip install -q --no-build-isolation .

example: install
	$(VENV_PYTHON) examples/quickstart.py

test: install
	$(VENV_PYTHON) -m pytest -q tests

$(VENV)/.bench-packages: $(VENV)/.packages
	$(VENV_PYTHON) -m pip install -q $(BENCH_PACKAGES)
	touch $@

# Peer comparison; writes bench/RESULTS.md and bench/search_time.png.
bench: install $(VENV)/.bench-packages
	$(VENV_PYTHON) -m bench.peers

# Sanitizer runs, each built into its own build/<kind> (see .ci/sanitizers/run):
# AddressSanitizer + UndefinedBehaviorSanitizer over the whole suite, and
# ThreadSanitizer over the concurrency tests.
.PHONY: asan tsan
asan tsan: system-packages $(VENV)/.packages
	.ci/sanitizers/run $@
