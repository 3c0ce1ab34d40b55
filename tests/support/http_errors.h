#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/cloud/json_request.h"

namespace orvo::test {

// The message of the plain error a call fails with; a test failure when it
// fails with an HTTP error or succeeds.
template <typename Call>
std::string plain_error_of(Call&& call) {
  try {
    call();
  } catch (const HttpResponseError& error) {
    ADD_FAILURE() << "HttpResponseError " << error.status << ": " << error.what();
    return "";
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  ADD_FAILURE() << "the call succeeded";
  return "";
}

// The HTTP error a call fails with; a test failure otherwise.
template <typename Call>
HttpResponseError http_error_of(Call&& call) {
  try {
    call();
  } catch (const HttpResponseError& error) {
    return error;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "plain error: " << error.what();
    return HttpResponseError(0, Json::object(), "");
  }
  ADD_FAILURE() << "the call succeeded";
  return HttpResponseError(0, Json::object(), "");
}

}  // namespace orvo::test
