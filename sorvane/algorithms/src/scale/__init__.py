"""Parallel and scalable entry points of the three methods: all cores, the interpreter lock released."""
