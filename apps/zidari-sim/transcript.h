#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Every unit of the dialogue as JSON lines: what the unit received (a command line, a data or
// checksum line, the synchronisation character, an ESC, the hand-over text) and what it sent
// back until the next one began.
class Transcript {
public:
    ~Transcript();
    bool open(const std::string& path);
    void begin(double seconds, std::string_view mode, std::string_view kind);
    void received(std::string_view bytes);
    void replied(std::string_view bytes);
    void flush();

private:
    std::FILE* m_file = nullptr;
    bool m_open = false;
    double m_seconds = 0;
    std::string m_mode, m_kind, m_received, m_reply;
};

// A byte string as a JSON string literal.
std::string JsonString(std::string_view bytes);
