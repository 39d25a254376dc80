#include "errors.hpp"

namespace quillet {

namespace {
struct Row {
  unsigned status;
  const char* name;
  const char* message;  // what the user reads: always Simplified Chinese
};

const Row& row(ErrorCode code) {
  static const Row rows[] = {
      {400, "BAD_REQUEST", "请求格式不正确"},
      {401, "UNAUTHORIZED", "登录已失效，请重新登录"},
      {401, "SESSION_REVOKED", "登录已失效，请重新登录"},
      {403, "ACCOUNT_DISABLED", "账号已停用，请联系管理员"},
      {401, "INVALID_CREDENTIALS", "手机号或密码错误"},
      {400, "INVALID_PASSWORD", "密码需为 6～18 位字符，不能包含空格"},
      {400, "INVALID_PHONE", "手机号格式不正确：只能包含数字，可以 + 开头"},
      {409, "PHONE_TAKEN", "该手机号已注册"},
      {409, "REVISION_CONFLICT", "文档已在别处更改"},
      {404, "NOT_FOUND", "请求的内容不存在"},
      {405, "METHOD_NOT_ALLOWED", "不支持该请求方法"},
      {408, "REQUEST_TIMEOUT", "网络过慢，内容未能送达，请稍后再试"},
      {413, "PAYLOAD_TOO_LARGE", "请求内容过大"},
      {413, "CLIPBOARD_TOO_LARGE", "剪贴板文本超过 32 KB，暂不支持同步"},
      {431, "BAD_REQUEST", "请求头过大"},
      {429, "RATE_LIMITED", "操作过于频繁，请稍后再试"},
      {403, "ORIGIN_NOT_ALLOWED", "不接受来自此网页的连接"},
      // The account's own quota: the user frees room; the service's disk: its operator does.
      {507, "QUOTA_EXCEEDED", "存储空间已满：请删除不需要的文档，并在“最近删除”中彻底删除后再试"},
      {507, "STORAGE_FULL", "服务器存储空间不足，暂时无法保存，请稍后再试"},
      {503, "UNAVAILABLE", "服务繁忙，请稍后再试"},
      {500, "INTERNAL", "服务内部错误，请稍后再试"},
  };
  return rows[static_cast<int>(code)];
}
}  // namespace

unsigned http_status(ErrorCode code) {
  return row(code).status;
}
const char* code_name(ErrorCode code) {
  return row(code).name;
}
const char* default_message(ErrorCode code) {
  return row(code).message;
}

json::object error_body(const ApiError& error) {
  return json::object{{"error", code_name(error.code)},
                      {"message", error.message.empty() ? default_message(error.code) : error.message}};
}

}  // namespace quillet
