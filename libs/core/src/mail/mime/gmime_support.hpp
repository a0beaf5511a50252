#pragma once

// GMime's headers use open() flags without including <fcntl.h> themselves.
#include <fcntl.h>
#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <string_view>

namespace pelso::mime::detail {

// Initialises GMime once per process; safe from any thread.
void ensure_gmime();

// The one parser configuration of the system.
GMimeParserOptions* parser_options();

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
// Takes ownership of a g_malloc'd string and returns it as std::string ("" for null).
std::string take_gstring(char* s);

// A GMime stream over bytes that stay owned by the caller, without a copy. Every GMime object made
// from the stream must be released before this object dies; the bytes must outlive it.
class BorrowedStream {
public:
    explicit BorrowedStream(std::string_view bytes);
    ~BorrowedStream();
    BorrowedStream(const BorrowedStream&) = delete;
    BorrowedStream& operator=(const BorrowedStream&) = delete;
    GMimeStream* get() const { return stream_; }

private:
    GByteArray* array_;
    GMimeStream* stream_;
};

}  // namespace pelso::mime::detail
