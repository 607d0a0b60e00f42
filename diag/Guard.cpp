/*
 * Converts whatever a guarded statement threw into a Failure, so the guard can report it with a
 * code and a description.
 */
#include "diag/Guard.h"

namespace vellumate {

Failure ToFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        return failure;
    } catch (const std::bad_alloc&) {
        return Failure(7, QStringLiteral("Out of memory"));
    } catch (const std::exception& other) {
        // Other standard exceptions keep their message, decoded from the local encoding.
        return Failure(FailureCode::kGeneric, QString::fromLocal8Bit(other.what()));
    } catch (...) {
        return Failure(FailureCode::kGeneric, QStringLiteral("Unknown failure"));
    }
}

}  // namespace vellumate
