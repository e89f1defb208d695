/*
 * Decodes stored setting bytes for an edit, as UTF-8 when valid and otherwise as GB18030, and
 * hands back the original bytes while the edit's text still equals their decoded form, whole or
 * cut.
 */
#include "settings/StoredText.h"

#include "platform/Text.h"

#include <QStringDecoder>

QString ShownText(std::string_view stored) {
    const QByteArrayView bytes(stored.data(), static_cast<qsizetype>(stored.size()));
    if (IsUtf8(stored)) {
        return QString::fromUtf8(bytes);
    }
    QStringDecoder gb18030("GB18030");
    if (!gb18030.isValid()) {
        return QString::fromUtf8(bytes); // a Qt without ICU: shown with replacement characters
    }
    return gb18030.decode(bytes);
}

QString ShownText(std::string_view stored, int limit) {
    QString text = ShownText(stored);
    if (limit >= 0 && text.size() > limit) {
        qsizetype n = limit;
        // A cut just behind a high surrogate would leave half a character, so the cut moves back
        // one unit.
        if (n > 0 && text.at(n - 1).isHighSurrogate()) {
            --n;
        }
        text.truncate(n);
    }
    return text;
}

std::string StoredBytes(const QString& shown, const std::string& stored, int limit) {
    if (shown == ShownText(stored) || (limit >= 0 && shown == ShownText(stored, limit))) {
        return stored;
    }
    return shown.toStdString();
}
