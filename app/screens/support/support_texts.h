#pragma once

// The fixed texts of the support screen: FAQ, the important notice and the
// terms, in Korean, Chinese, Japanese and English. Any other language reads
// English.

#include <QList>
#include <QString>

namespace support_texts {

struct FaqEntry {
    QString question;
    QString answer;
};

struct TermsSection {
    QString title;
    QString body;  // lines joined by line breaks
};

// The four-way choice of the screen: Korean, English, Japanese, Chinese.
QString pick(const QString& lang, const QString& ko, const QString& en, const QString& ja, const QString& zh);

QList<FaqEntry> faqList(const QString& lang);
QString noticeTitle(const QString& lang);
QString noticeBody(const QString& lang);
QList<TermsSection> termsSections(const QString& lang);

}  // namespace support_texts
