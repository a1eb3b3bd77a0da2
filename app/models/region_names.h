#pragma once

#include <QString>

// The display region the catalogue groups by, for a region key or name of the
// service ("kr", "EU", "Hong Kong", ...). A key no rule knows comes back
// exactly as given.
QString regionKeyToName(const QString& key);
