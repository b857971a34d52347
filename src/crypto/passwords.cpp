#include "crypto/passwords.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/limits.h"
#include "base/term_text.h"
#include "crypto/office_crypto.h"

namespace {

// One row per built-in password, tried in this order after the default.
constexpr std::u16string_view kCommonPasswords[] = {
    u"infected", u"123", u"1234", u"12345", u"123456", u"4321", u"password",
};

}  // namespace

std::vector<PasswordCandidate> BuiltInPasswords() {
    std::vector<PasswordCandidate> out;
    out.push_back({std::u16string(kDefaultOfficePassword), "the built-in default password"});
    for (std::u16string_view p : kCommonPasswords) {
        std::string label = "the common password \"";
        for (char16_t c : p) label.push_back(static_cast<char>(c));
        label += "\"";
        out.push_back({std::u16string(p), std::move(label)});
    }
    return out;
}

bool AddPassword(std::string_view utf8, std::string label, std::vector<PasswordCandidate>* out) {
    if (utf8.empty()) return false;
    std::u16string text;
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const size_t len = DecodeUtf8(utf8, i, &cp);
        if (len == 0) return false;
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            text.push_back(static_cast<char16_t>(cp));
        }
        if (text.size() > kPasswordLengthLimit) return false;
    }
    out->push_back({std::move(text), std::move(label)});
    return true;
}

bool ReadPasswordFile(const char* path, std::vector<PasswordCandidate>* out, std::string* error) {
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > kPasswordFileLimit) {
            *error = "larger than " + std::to_string(kPasswordFileLimit) + " bytes";
            close(fd);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t line = 0;
    size_t count = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view word(text.data() + pos, end - pos);
        pos = end + 1;
        ++line;
        if (!word.empty() && word.back() == '\r') word.remove_suffix(1);
        if (word.empty()) continue;
        if (++count > kPasswordCountLimit) {
            *error = "more than " + std::to_string(kPasswordCountLimit) + " passwords";
            return false;
        }
        if (!AddPassword(word, "password file line " + std::to_string(line), out)) {
            *error = "line " + std::to_string(line) + " is not UTF-8 or longer than " +
                     std::to_string(kPasswordLengthLimit) + " characters";
            return false;
        }
    }
    return true;
}
