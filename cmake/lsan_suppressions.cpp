// Leaks of third-party libraries only, each with the reason it is shown not to be ours; never a frame of
// our own code. Linked into every program of the sanitizer build and into every fuzz target. A pattern
// matches a frame of the allocation's stack, so it only works where that stack is unwound through the
// library (the fuzz targets that reach these paths unwind slowly for that reason).

extern "C" const char* __lsan_default_suppressions() {
  return
      // GMime 3.2's address-list parser drops a GString it allocated for a domain literal followed by an
      // unterminated comment ("ub@[531:351::]("); a C program that only parses that text with GMime and
      // frees the list leaks the same 128 bytes.
      "leak:g_string_sized_new\n"
      // The same GString when the literal outgrows its first 128 bytes: its buffer is then reallocated by
      // the insertion that grew it, and that stack no longer holds g_string_sized_new (the C program leaks
      // 256 bytes for a 137-byte address). Our own code never makes a GString.
      "leak:g_string_insert\n";
}
