// Accounts: register and sign in, each attempt within the rate limits.
#include <boost/asio/post.hpp>
#include <iostream>

#include "crypto.hpp"
#include "routes/common.hpp"
#include "text.hpp"

namespace quillet {

namespace {

constexpr std::size_t kMaxPhoneChars = 32;       // longer than any phone number with a country prefix
constexpr std::size_t kMaxPasswordBytes = 1024;  // Argon2 cost must not grow with hostile input
// Past this many passwords waiting to be hashed a sign-in would wait seconds behind them: it is refused at
// once instead, and the genuine user's next try goes through as soon as the flood has been refused.
constexpr unsigned kMaxHashingWaiting = 64;

struct SignIn {
  std::string phone, password;
};

SignIn sign_in_fields(Fields& in) {
  std::string phone = in.string("phone");
  std::string password = in.string("password");
  in.check(!trim(phone).empty(), "请输入手机号");
  in.check(chars(phone) <= kMaxPhoneChars, "手机号过长");
  return {std::move(phone), std::move(password)};
}

Json user_json(const Account& a) {
  return json::object{{"id", a.id}, {"phone", a.phone}, {"createdAt", a.created_at}};
}

// Whether the attempt is within the limits; answers the call when it is not.
bool check_rate(Api& api, const std::shared_ptr<Call>& call, const std::string& phone) {
  SignIns& s = api.sign_ins();
  const std::string address = address_key(call->req.peer);
  // In this order, each asked only once the one before allowed the attempt: an address's refused attempts
  // take nothing from the phone's overall allowance, so one address cannot lock its owner out.
  if (s.by_address.allow(address) && s.by_phone_address.allow(address + ' ' + phone) && s.by_phone.allow(phone))
    return true;
  api.finish(call, ApiError(ErrorCode::RateLimited));
  return false;
}

// Runs `work` on the hashing threads, or answers 503 when too many passwords already wait there.
void hash_then(Api& api, const std::shared_ptr<Call>& call, std::function<void()> work) {
  SignIns& s = api.sign_ins();
  if (s.hashing_waiting.fetch_add(1) >= kMaxHashingWaiting) {
    s.hashing_waiting.fetch_sub(1);
    return api.finish(call, ApiError(ErrorCode::Unavailable, "登录请求过多，请稍后再试"));
  }
  boost::asio::post(s.hashing, [&s, work = std::move(work)] {
    work();
    s.hashing_waiting.fetch_sub(1);
  });
}

// The calling session ends on the service as well as on the device: its token, kept in the device's storage,
// signs nothing in afterwards, and its sockets here and on the other instances are closed as revoked.
void logout(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [&api](Store& store, const Auth& auth) -> Outcome {
    store.revoke_session(auth.session_id, now());
    store.announce(Event{Event::Kind::Close, auth.account_id, {}, auth.session_id, 1008});
    Response answer{200, json::object{}};
    answer.effects = [&api, account = auth.account_id, session = auth.session_id] {
      api.hub().close(account, 1008, session);
    };
    return answer;
  });
}

void register_account(Api& api, const std::shared_ptr<Call>& call) {
  Fields in(call->req.body, {"phone", "password"});
  SignIn sign_in = sign_in_fields(in);
  if (in.failure()) return api.finish(call, *in.failure());
  const std::optional<std::string> phone = normal_phone(sign_in.phone);
  if (!phone) return api.finish(call, ApiError(ErrorCode::InvalidPhone));
  const std::string& password = sign_in.password;
  if (!password_form_ok(password)) return api.finish(call, ApiError(ErrorCode::InvalidPassword));
  if (!check_rate(api, call, *phone)) return;
  hash_then(api, call, [&api, call, phone = *phone, password] {
    std::string hash;
    try {
      hash = hash_password(password);
    } catch (const std::exception& e) {
      std::cerr << "register failed: " << e.what() << '\n';
      return api.finish(call, ApiError(ErrorCode::Internal));
    }
    Account account{random_uuid(), phone, std::move(hash), now(), false};
    api.run(call, [account](Store& store) -> Outcome {
      if (!store.insert_account(account)) return ApiError(ErrorCode::PhoneTaken);
      const std::string token = random_token();
      store.insert_session(random_uuid(), account.id, token_hash(token), account.created_at);
      return Response{200, json::object{{"token", token}, {"user", user_json(account)}}};
    });
  });
}

void login(Api& api, const std::shared_ptr<Call>& call) {
  Fields in(call->req.body, {"phone", "password"});
  SignIn sign_in = sign_in_fields(in);
  if (in.failure()) return api.finish(call, *in.failure());
  const std::string& password = sign_in.password;
  const std::vector<std::string> keys = phone_keys(sign_in.phone);
  // The same phone however it is typed, so that typing it another way gives no fresh allowance.
  if (!check_rate(api, call, keys.back())) return;
  if (password.size() > kMaxPasswordBytes) return api.finish(call, ApiError(ErrorCode::InvalidCredentials));
  auto accounts = std::make_shared<std::vector<Account>>();
  api.db().submit(
      [keys, accounts](Store& store) {
        for (const std::string& key : keys)
          if (auto account = store.account_by_phone(key)) accounts->push_back(std::move(*account));
      },
      [&api, call, password, accounts](Database::Result r) {
        if (r != Database::Result::Committed) return api.finish(call, ApiError(ErrorCode::Internal));
        hash_then(api, call, [&api, call, password, accounts] {
          // Two accounts only when one was made before phones were normalised: whose password this is decides.
          const Account* match = nullptr;
          if (accounts->empty()) verify_password(api.sign_ins().dummy_hash, password);  // so timing does not tell
          for (const Account& account : *accounts)
            if (verify_password(account.password_hash, password)) {
              match = &account;
              break;
            }
          if (!match) return api.finish(call, ApiError(ErrorCode::InvalidCredentials));
          if (match->disabled) return api.finish(call, ApiError(ErrorCode::AccountDisabled));
          api.run(call, [a = *match](Store& store) -> Outcome {
            const std::string token = random_token();
            store.insert_session(random_uuid(), a.id, token_hash(token), now());
            return Response{200, json::object{{"token", token}, {"user", user_json(a)}}};
          });
        });
      });
}

}  // namespace

std::vector<Route> auth_routes() {
  return {
      {"POST", "/quillet/api/auth/register", register_account},
      {"POST", "/quillet/api/auth/login", login},
      {"POST", "/quillet/api/auth/logout", logout},
  };
}

}  // namespace quillet
