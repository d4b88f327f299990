// The bridge between the page and the controller, free of any toolkit: a
// call names a method and carries its arguments as a JSON array; it ends
// with the result as JSON text or with an error text, never both. A shell
// hands every call to `Bridge::call`, which runs it on a thread of its own so
// calls overlap (Cancel while Download runs, Drives during a preparation).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"

namespace app {

struct Reply {
  bool ok = false;
  std::string value;  // the result as JSON text when ok, else the error text
};

// Runs one method now, on the calling thread. Bad input (an unknown method,
// a wrong argument count, arguments that are not a JSON array or a value of
// the wrong type) gives an error text.
Reply dispatch(App& app, std::string_view method, std::string_view argsJson);

class Bridge {
 public:
  explicit Bridge(std::shared_ptr<App> app) : app_(std::move(app)) {}

  // Runs the call on a new thread and hands its reply to `done` there. The
  // thread keeps the controller alive until the call has ended.
  void call(std::string method, std::string argsJson, std::function<void(Reply)> done) const;

  App& app() const { return *app_; }
  const std::shared_ptr<App>& shared() const { return app_; }

 private:
  std::shared_ptr<App> app_;
};

}  // namespace app
