#include "orvo_leave_back_support/cloud/json_request.h"

namespace orvo {

std::optional<Json> update_info_from_exception(const std::exception& error) {
  const auto* http = dynamic_cast<const HttpResponseError*>(&error);
  if (http == nullptr || !http->data.is_object()) return std::nullopt;
  const Json& data = http->data;
  const auto required = data.find("updateRequired");
  const bool update_required = required != data.end() && required->is_boolean() && required->get<bool>();
  const auto code = data.find("code");
  const bool code_says_so = code != data.end() && code->is_string() && *code == "APPLICATION_UPDATE_REQUIRED";
  if (!update_required && !code_says_so) return std::nullopt;
  return data;
}

std::optional<Json> update_info_from_exception(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return update_info_from_exception(caught);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvo
