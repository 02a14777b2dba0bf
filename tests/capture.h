// What a piece of code writes to standard output, for the unit tests.
//
// The gateway's log (vesk_printf, comm/log.h) writes each message straight to fd 1 while
// its writer thread is not running, which is the case in every unit test; printf goes to
// the same descriptor through stdio. captured() takes fd 1 for the length of one call, with
// stdio flushed on both sides, so that the text of both arrives whole and in order.
#ifndef TESTS_CAPTURE_H
#define TESTS_CAPTURE_H

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <utility>

// Runs body() and returns everything it wrote to standard output.
template <typename Body> std::string captured(Body &&body)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    std::forward<Body>(body)();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

#endif // TESTS_CAPTURE_H
