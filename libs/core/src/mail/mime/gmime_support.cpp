#include "mail/mime/gmime_support.hpp"

#include <mutex>

namespace pelso::mime::detail {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

GMimeParserOptions* parser_options() {
    ensure_gmime();
    return g_mime_parser_options_get_default();
}

std::string take_gstring(char* s) {
    std::unique_ptr<char, GFreeDeleter> owned(s);
    return s ? std::string(s) : std::string();
}

BorrowedStream::BorrowedStream(std::string_view bytes) {
    ensure_gmime();
    // GMime reads but never writes the array; the stream is told it does not own it.
    auto* data = reinterpret_cast<guint8*>(const_cast<char*>(bytes.data()));
    array_ = g_byte_array_new_take(data, bytes.size());
    stream_ = g_mime_stream_mem_new_with_byte_array(array_);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream_), FALSE);
}

BorrowedStream::~BorrowedStream() {
    g_object_unref(stream_);
    // Frees the array shell only; the bytes stay with their owner.
    g_byte_array_free(array_, FALSE);
}

}  // namespace pelso::mime::detail
