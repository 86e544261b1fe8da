// SPDX-License-Identifier: GPL-3.0-or-later
#include "static_files.h"

#include "atomic_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

namespace fenceloom {

namespace {

// The page's files are small; anything larger in htmlpath is not one.
constexpr std::size_t static_file_limit = 16 * 1024 * 1024;

const char* content_type_of(std::string_view name)
{
    static const std::pair<std::string_view, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
    };
    for (const auto& [suffix, type] : types)
        if (name.ends_with(suffix))
            return type;
    return "application/octet-stream";
}

// Only plain names of files directly in htmlpath: no separators, no
// percent-encoding, and no leading dot, which also rules out "." and "..".
bool valid_file_name(std::string_view name)
{
    return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.' || c == '-';
    });
}

std::optional<HttpAnswer> file_answer(const std::string& htmlpath, const std::string& name, int status)
{
    HttpAnswer answer;
    if (read_small_file(htmlpath + "/" + name, static_file_limit, answer.body).state != FileState::read)
        return std::nullopt;
    answer.status = status;
    set_header(answer, "Content-Type", content_type_of(name));
    return answer;
}

// A reload asks for the page itself again but takes its scripts and style
// from the browser's cache for a few minutes; after that, and for the page
// itself, a file whose tag still matches is answered 304 without its body.
// The tag only tells versions of a file apart (FNV-1a), it guards nothing.
HttpAnswer cacheable(HttpAnswer answer, const std::string& name, const HttpRequest& request)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : answer.body) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char tag[24];
    std::snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(hash));
    set_header(answer, "ETag", tag);
    set_header(answer, "Cache-Control", name.ends_with(".html") ? "no-cache" : "max-age=300");
    if (header_of(request, "if-none-match") == tag) {
        answer.status = 304;
        answer.body.clear();
    }
    return answer;
}

std::string file_name(const HttpRequest& request)
{
    return request.path == "/" ? "index.html" : request.path.substr(1);
}

}  // namespace

HttpAnswer text_answer(int status, const std::string& sentence)
{
    HttpAnswer answer;
    answer.status = status;
    answer.body = sentence + "\n";
    set_header(answer, "Content-Type", "text/plain; charset=utf-8");
    return answer;
}

HttpAnswer page_file(const std::string& htmlpath, const HttpRequest& request, const PageFill& fill_index)
{
    const std::string name = file_name(request);
    if (!valid_file_name(name))
        return text_answer(404, "Not found.");
    std::optional<HttpAnswer> answer = file_answer(htmlpath, name, 200);
    if (!answer)
        return text_answer(404, "Not found.");
    if (name == "index.html" && fill_index)
        if (std::optional<HttpAnswer> filled = fill_index(*answer))
            return std::move(*filled);
    return cacheable(std::move(*answer), name, request);
}

HttpAnswer setup_page(const std::string& htmlpath, const HttpRequest& request)
{
    if (file_name(request) == "style.css")
        if (std::optional<HttpAnswer> answer = file_answer(htmlpath, "style.css", 200))
            return *answer;
    if (std::optional<HttpAnswer> answer = file_answer(htmlpath, "setup.html", 503))
        return *answer;
    return text_answer(503, no_account_sentence);
}

}  // namespace fenceloom
