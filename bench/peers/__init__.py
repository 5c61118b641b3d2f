"""Benchmarks of tarnu_vec against peer libraries, run by `make bench`.

Each section times tarnu_vec and its peers on the same data in the same run and
reports the ratio of their times; bench/RESULTS.md and bench/search_time.png are
written at the end.
"""
