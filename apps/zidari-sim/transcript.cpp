/*
 * Buffers one dialogue entry at a time and writes each one as a single JSON line. begin flushes
 * the previous entry and opens a new one, received and replied append only while an entry is open,
 * and flush writes the line and flushes the file at once.
 */
#include "transcript.h"

Transcript::~Transcript() {
    flush();
    if (m_file) std::fclose(m_file);
}

bool Transcript::open(const std::string& path) {
    m_file = std::fopen(path.c_str(), "w");
    return m_file != nullptr;
}

void Transcript::begin(double seconds, std::string_view mode, std::string_view kind) {
    flush();
    m_open = true;
    m_seconds = seconds;
    m_mode = mode;
    m_kind = kind;
}

void Transcript::received(std::string_view bytes) {
    if (m_open) m_received += bytes;
}

void Transcript::replied(std::string_view bytes) {
    if (m_open) m_reply += bytes;
}

void Transcript::flush() {
    if (!m_open) return;
    m_open = false;
    if (!m_file) return;
    std::fprintf(m_file, "{\"t\":%.6f,\"mode\":%s,\"kind\":%s,\"bytes\":%s,\"reply\":%s}\n",
                 m_seconds, JsonString(m_mode).c_str(), JsonString(m_kind).c_str(),
                 JsonString(m_received).c_str(), JsonString(m_reply).c_str());
    std::fflush(m_file);
    m_received.clear();
    m_reply.clear();
}

std::string JsonString(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", c);
                out += hex;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}
