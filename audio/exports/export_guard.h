#pragma once
// The guard of the exports that report internal faults: anything thrown by
// the body becomes "falha interna no áudio" and the export's failure result.
#include "errors/last_error.h"

template <class Result, class Body>
Result guarded_export(Result failure_result, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        try {
            set_last_error(kInternalFault);
        } catch (...) {
        }
        return failure_result;
    }
}

template <class Body>
void guarded_export(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        try {
            set_last_error(kInternalFault);
        } catch (...) {
        }
    }
}
