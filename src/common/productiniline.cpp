#include "productiniline.h"

#include "productininames.h"

#include <limits>

ProductIniLine::ProductIniLine(const QString& value) : m_Parts(value.split(productIniPartSeparator))
{
    m_SizesValid = isFileLine() && readSize(part(1), &m_Size) && (isWhole() || readSize(part(3), &m_InstalledSize));
    if (!m_SizesValid)
        m_Size = m_InstalledSize = 0;
}

bool ProductIniLine::digestsValid() const
{
    return isFileLine() && isDigest(hash()) && isDigest(installedHash());
}

ProductIniLine::Installed ProductIniLine::installed(const QString& key) const
{
    if (target().isEmpty())
        return {key, hash(), size()};
    return {target(), installedHash(), installedSize()};
}

bool ProductIniLine::readSize(const QString& text, quint64* size)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 10);
    // Sizes are handed to the download as a signed 64-bit length, so anything
    // above that range is as unusable as text that is not a number.
    if (!ok || v > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
        return false;
    *size = v;
    return true;
}

bool ProductIniLine::isDigest(const QString& text)
{
    if (text.isEmpty())
        return true;
    if (text.size() != 128)
        return false;
    for (const QChar c : text) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex)
            return false;
    }
    return true;
}
