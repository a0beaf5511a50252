#include "mail/mime/gmime_support.hpp"

#include "mail/mime/gmime_runtime.hpp"

namespace pelso::mime::detail {

void ensure_gmime() { ensure_gmime_initialized(); }

GMimeParserOptions* parser_options() {
    ensure_gmime();
    // Raw 8-bit header text is read as UTF-8 first, whatever the process locale says. Created once and
    // only read afterwards, so every thread may share it.
    static GMimeParserOptions* const options = [] {
        GMimeParserOptions* o = g_mime_parser_options_new();
        const char* charsets[] = {"UTF-8", "ISO-8859-1", nullptr};
        g_mime_parser_options_set_fallback_charsets(o, charsets);
        return o;
    }();
    return options;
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
