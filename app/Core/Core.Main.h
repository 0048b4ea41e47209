#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Common.DateTime.h"
#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.AccountingMonth.h"
#include "Core.Http.Server.h"

class TProcessDictionary;
class TProcessItem;

// The command server: reads each request's envelope, runs the handler its command
// names and answers with the reply envelope.
class THttpCommandServer : public THttpServer {
public:
  // Whether a password is accepted by the service's settings, in two steps: AtOnce
  // answers when that needs no key derivation (nothing when it does), Full may derive.
  struct TPasswordCheck {
    std::function<std::optional<bool>(const std::string& Password)> AtOnce;
    std::function<bool(const std::string& Password)> Full;

    // A check that never needs a key derivation (a password held as it is).
    static TPasswordCheck Quick(const std::function<bool(const std::string& Password)>& Check) {
      return {.AtOnce = Check, .Full = Check};
    }
  };

  // Serves POST with login on ServicePort (or Port, for tests) within Limits (tests
  // shorten the deadlines); call Start to listen.
  explicit THttpCommandServer(TPasswordCheck CheckPassword, uint16_t Port = ServicePort,
                              THttpListener::TLimits Limits = ServiceLimits);
  ~THttpCommandServer() override;

  // The group whose members may command the service while no password is set (besides
  // root); tests name another, also while the server runs.
  void SetAdministratorsGroup(std::string Group);

  // Today's local date, for the usage reports' periods; tests set a fixed one.
  using TClock = std::function<TDate()>;
  void SetClock(TClock Clock) { FClock = std::move(Clock); }

protected:
  // Runs the handler of the reader's command; unknown commands raise "Unimplemented command".
  virtual void ExecuteCommand(TCommandReader& Reader, TCommandWriter& Writer);

  void DoPost(THttpRequest& Request, THttpResponse& Response) override;
  bool CheckPostAuth(const std::string& User, const std::string& Password, const std::string& RemoteIP) override;
  std::optional<bool> CheckPostAuthAtOnce(const std::string& User, const std::string& Password,
                                          const std::string& RemoteIP) override;
  // While no password is set (the empty one was accepted), lets in only root and the
  // administrators' group on this computer.
  void AdmitLogin(const THttpRequest& Request, const std::string& User, const std::string& Password) override;

  // For the control handlers, after a change to Process's stored controls, with the
  // table locked (Held its guard): every other running instance of the same executable
  // reloads them from its row (Core.Main.AutoBlock.cpp).
  void ReloadSiblings(const TLockGuard<TProcessDictionary>& Held, TProcessItem& Process);

private:
  using THandler = void (THttpCommandServer::*)(TCommandReader& Reader, TCommandWriter& Writer);
  // The handler of every command, by ordinal; an empty entry is a command this
  // service does not serve yet.
  static const std::array<THandler, XmlSetDeviceLimit + 1> Handlers;

  // Usage reports (Core.Main.UsageReports.cpp).
  void HandleGetProcessUsage(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleGetUsageByDate(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleGetUsageByHour(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleResetUsage(TCommandReader& Reader, TCommandWriter& Writer);
  // The period a report request's "type" names (with "df" and "dt" for a range of days).
  TDateRange GetDateRange(TCommandReader& Reader);
  // The accounting month that holds today.
  TDateRange GetAccountingMonth();
  TDate Today() const;

  // The service's settings (Core.Main.SettingsHandler.cpp).
  void HandleSetSettings(TCommandReader& Reader, TCommandWriter& Writer);

  // The live state: session, processes, connections, histories, icons
  // (Core.Main.LiveData.cpp).
  void HandleSessionSetup(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleGetProcessTable(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleGetConnections(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleGetLargeFlow(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleGetProcessIcon(TCommandReader& Reader, TCommandWriter& Writer);

  // The controls of a process or of the whole computer, and ending a process
  // (Core.Main.Controls.cpp).
  void HandleSetProcessLimit(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleSetProcessPriority(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleSetProcessPinned(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleSetProcessSkipped(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleSetDeviceLimit(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleEndProcess(TCommandReader& Reader, TCommandWriter& Writer);
  // Applies Change to the process of ProcessId (nothing when it is not in the table),
  // stores its row and lets its other instances follow; the table is locked here.
  void ChangeProcess(uint32_t ProcessId, const std::function<void(TProcessItem& Process)>& Change);

  // The automatic-block list (Core.Main.AutoBlock.cpp).
  void HandleGetAutoBlock(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleAddAutoBlock(TCommandReader& Reader, TCommandWriter& Writer);
  void HandleDelAutoBlock(TCommandReader& Reader, TCommandWriter& Writer);

  TPasswordCheck FCheckPassword;
  TClock FClock;
  std::mutex FAdministratorsLock;
  std::string FAdministratorsGroup;
};
