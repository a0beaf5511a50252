// Leaks of third-party libraries only, each with the reason it is shown not to be ours; never a frame of
// our own code. Linked into every program of the sanitizer build and into every fuzz target. A pattern
// matches a frame of the allocation's stack, so it only works where that stack is unwound through the
// library (the fuzz targets that reach these paths unwind slowly for that reason).

extern "C" const char* __lsan_default_suppressions() {
  return
      // GMime 3.2's address-list parser drops a GString it allocated for a domain literal followed by an
      // unterminated comment ("ub@[531:351::]("); a C program that only parses that text with GMime and
      // frees the list leaks the same 128 bytes.
      "leak:g_string_sized_new\n";
}
