/*
 * Turns an exception pointer into text by rethrowing it and catching by type; null gives an empty
 * string, a non-standard exception a fixed text.
 */
#include "client/core/errors.h"

namespace orvel {

QString describeError(std::exception_ptr error) {
    if (!error) {
        return QString();
    }
    try {
        std::rethrow_exception(error);
    } catch (const FormatError &e) {
        return e.message();
    } catch (const TypeError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace orvel
