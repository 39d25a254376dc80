// Accounts: register and sign in, each attempt within the rate limits.
#include <boost/asio/post.hpp>
#include <iostream>

#include "api.hpp"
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

SignIn sign_in_fields(const json::object& body) {
  std::string phone = required_string(body, "phone");
  std::string password = required_string(body, "password");
  if (trim(phone).empty()) throw ApiError(ErrorCode::BadRequest, "请输入手机号");
  if (chars(phone) > kMaxPhoneChars) throw ApiError(ErrorCode::BadRequest, "手机号过长");
  return {std::move(phone), std::move(password)};
}

Json user_json(const Account& a) {
  return json::object{{"id", a.id}, {"phone", a.phone}, {"createdAt", a.created_at}};
}

}  // namespace

bool Api::check_rate(const std::shared_ptr<Call>& call, const std::string& phone) {
  const std::string address = address_key(call->req.peer);
  // In this order, each asked only once the one before allowed the attempt: an address's refused attempts
  // take nothing from the phone's overall allowance, so one address cannot lock its owner out.
  if (by_address_.allow(address) && by_phone_address_.allow(address + ' ' + phone) && by_phone_.allow(phone))
    return true;
  fail(call, ApiError(ErrorCode::RateLimited));
  return false;
}

void Api::hash_then(const std::shared_ptr<Call>& call, std::function<void()> work) {
  if (hashing_waiting_.fetch_add(1) >= kMaxHashingWaiting) {
    hashing_waiting_.fetch_sub(1);
    return fail(call, ApiError(ErrorCode::Unavailable, "登录请求过多，请稍后再试"));
  }
  boost::asio::post(hashing_, [this, work = std::move(work)] {
    work();
    hashing_waiting_.fetch_sub(1);
  });
}

// The calling session ends on the service as well as on the device: its token, kept in the device's storage,
// signs nothing in afterwards, and its sockets here and on the other instances are closed as revoked.
void Api::logout(std::shared_ptr<Call> call) {
  run_authed(call, [this](Store& store, const Auth& auth, Outcome& out) {
    store.revoke_session(auth.session_id, now());
    store.announce(Event{Event::Kind::Close, auth.account_id, {}, auth.session_id, 1008});
    out.after_commit = [this, account = auth.account_id, session = auth.session_id] {
      hub_.close(account, 1008, session);
    };
    out.ok(json::object{});
  });
}

void Api::register_account(std::shared_ptr<Call> call) {
  SignIn in = sign_in_fields(parse_object(call->req.body, {"phone", "password"}));
  const std::optional<std::string> phone = normal_phone(in.phone);
  if (!phone) return fail(call, ApiError(ErrorCode::InvalidPhone));
  const std::string& password = in.password;
  if (!password_form_ok(password)) return fail(call, ApiError(ErrorCode::InvalidPassword));
  if (!check_rate(call, *phone)) return;
  hash_then(call, [this, call, phone = *phone, password] {
    std::string hash;
    try {
      hash = hash_password(password);
    } catch (const std::exception& e) {
      std::cerr << "register failed: " << e.what() << '\n';
      return fail(call, ApiError(ErrorCode::Internal));
    }
    Account account{random_uuid(), phone, std::move(hash), now(), false};
    run(call, [account](Store& store, Outcome& out) {
      if (!store.insert_account(account)) return out.fail(ErrorCode::PhoneTaken);
      const std::string token = random_token();
      store.insert_session(random_uuid(), account.id, token_hash(token), account.created_at);
      out.ok(json::object{{"token", token}, {"user", user_json(account)}});
    });
  });
}

void Api::login(std::shared_ptr<Call> call) {
  SignIn in = sign_in_fields(parse_object(call->req.body, {"phone", "password"}));
  const std::string& password = in.password;
  const std::vector<std::string> keys = phone_keys(in.phone);
  // The same phone however it is typed, so that typing it another way gives no fresh allowance.
  if (!check_rate(call, keys.back())) return;
  if (password.size() > kMaxPasswordBytes) return fail(call, ApiError(ErrorCode::InvalidCredentials));
  auto accounts = std::make_shared<std::vector<Account>>();
  db_.submit(
      [keys, accounts](Store& store) {
        for (const std::string& key : keys)
          if (auto account = store.account_by_phone(key)) accounts->push_back(std::move(*account));
      },
      [this, call, password, accounts](Database::Result r) {
        if (r != Database::Result::Committed) return fail(call, ApiError(ErrorCode::Internal));
        hash_then(call, [this, call, password, accounts] {
          // Two accounts only when one was made before phones were normalised: whose password this is decides.
          const Account* match = nullptr;
          if (accounts->empty()) verify_password(dummy_hash_, password);  // so that timing does not tell
          for (const Account& account : *accounts)
            if (verify_password(account.password_hash, password)) {
              match = &account;
              break;
            }
          if (!match) return fail(call, ApiError(ErrorCode::InvalidCredentials));
          if (match->disabled) return fail(call, ApiError(ErrorCode::AccountDisabled));
          run(call, [a = *match](Store& store, Outcome& out) {
            const std::string token = random_token();
            store.insert_session(random_uuid(), a.id, token_hash(token), now());
            out.ok(json::object{{"token", token}, {"user", user_json(a)}});
          });
        });
      });
}

}  // namespace quillet
