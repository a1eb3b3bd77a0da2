/*
 * Gives each load class its fixed text; a value outside the four enumerators matches no case and
 * reads as green after the switch.
 */
#include "app/models/load_level.h"

QString toString(LoadLevel level) {
    switch (level) {
        case LoadLevel::green:
            return QStringLiteral("LoadLevel.green");
        case LoadLevel::blue:
            return QStringLiteral("LoadLevel.blue");
        case LoadLevel::yellow:
            return QStringLiteral("LoadLevel.yellow");
        case LoadLevel::red:
            return QStringLiteral("LoadLevel.red");
    }
    return QStringLiteral("LoadLevel.green");
}
