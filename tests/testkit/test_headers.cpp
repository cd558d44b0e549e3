// The translation unit that carries the test binaries' precompiled headers: it has nothing of its
// own, and the binary is never run.
