// qlog/level.h: the levels of the logging facade, most severe first.
#pragma once

namespace qlog {

enum Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

}  // namespace qlog
