#pragma once
// Setting values are bytes: what the file holds is kept as it is, shown decoded (UTF-8, or
// GB18030 for text that is not UTF-8, as settings written on Chinese Windows systems are), and
// an edit's text is turned back into the stored bytes while it still shows them unchanged, so
// that the bytes are sent, matched and kept as they were until the user edits the text.

#include <QString>
#include <string>
#include <string_view>

// The text of stored bytes as an edit shows it.
QString ShownText(std::string_view stored);
// The same, cut to an edit that holds at most limit UTF-16 units (a character is never split).
QString ShownText(std::string_view stored, int limit);

// The bytes an edit's text stands for: the stored bytes when the edit shows them (whole, or cut
// to the edit's limit when one is given), otherwise the text as UTF-8.
std::string StoredBytes(const QString& shown, const std::string& stored, int limit = -1);
