#pragma once

#include <QString>

// Load class of a server, coloured by the main screen's load dot.
enum class LoadLevel { green, blue, yellow, red };

// "LoadLevel.green", ... — the enumeration's text form.
QString toString(LoadLevel level);
