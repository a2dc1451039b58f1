// Output processors turn a finished round into what the host receives. The
// kit's own processor renders the round as JSON discovery pages, each appended
// to the caller's buffer with its varint length in front; on request it first
// has the round identified by the remote service and renders its answer.
#pragma once
#include <memory>
#include <string>

#include "tarnwick/box/BoxBundle.h"
#include "tarnwick/rawdata/ReadBuffer.h"
#include "tarnwick/rawdata/WriteBuffer.h"
#include "tarnwick/system/Logger.h"
#include "tarnwick/wexo/kit/DiscoveryTranslation.h"
#include "tarnwick/wexo/kit/KitNetwork.h"

namespace tarnwick::wexo::kit {

class DiscoveryOutputProcessor {
 public:
  virtual ~DiscoveryOutputProcessor();
  // Does nothing here.
  virtual void process(const std::shared_ptr<KitNetwork>& network, bool enrich, const std::string& accountId,
                       const std::string& clientId, rawdata::OutputBuffer& out);
};

class WexoKitOutputProcessor : public DiscoveryOutputProcessor {
 public:
  // Page settings, read from the kit's properties at every process call.
  static constexpr const char* FULL_PROTOCOL_INFO = "fullprotocolinfo";
  static constexpr const char* DUMP_LEADS = "dumpleads";
  static constexpr const char* CHUNK_SIZE = "discoverydatachunksize";
  static constexpr int32_t DEFAULT_CHUNK_SIZE = 1000;

  struct PageSettings {
    bool fullProtocolInfo = false;
    bool dumpLeads = false;
    int32_t chunkSize = DEFAULT_CHUNK_SIZE;  // 0 or less: every node on one page
    // The current values of the kit's properties.
    static PageSettings fromProperties();
  };

  // The best guesses over a node's device identifiers; empty texts where
  // nothing is known (recogRank stays empty only without identifiers).
  struct BestIdentity {
    std::string type, make, model, osName, osVersion, recogRank;
  };

  // userAgent: the engine's user-agent text, also the network's last-change
  // author in the messages.
  explicit WexoKitOutputProcessor(const std::string& userAgent);

  // Appends the round's pages to out. enrich: ask the identification service
  // first (accountId and clientId are its "klid" and "kcid"); its failures are
  // reported and the pages then show the local data. Every other failure is
  // an exception, with the pages appended so far left in out.
  void process(const std::shared_ptr<KitNetwork>& network, bool enrich, const std::string& accountId,
               const std::string& clientId, rawdata::OutputBuffer& out) override;

  bool translateDiscovery(const std::shared_ptr<KitNetwork>& network, bool encode,
                          const std::shared_ptr<box::BoxBundle>& bundle, rawdata::OutputBuffer& out) const;

  // Renders the bundle's nodes as pages; the header's "network", "isp" and
  // time stamp come from the round itself.
  void writePages(const KitNetwork& network, const box::BoxBundle& bundle, bool enriched,
                  const PageSettings& settings, rawdata::OutputBuffer& out) const;

  // Posts body and, on success, replaces bundle with the service's network
  // (true). Failures of the request are logged, printed as one console line
  // "Network enrichment failed: ..." and answered with false.
  bool enrichDiscovery(const std::string& accountId, const std::string& ci, const std::string& clientId,
                       std::shared_ptr<box::BoxBundle>& bundle, rawdata::ReadBuffer body);

  static std::string selectBestName(const pb::NetNode& node);
  static BestIdentity selectBestIdentity(const pb::NetNode& node);

  const std::string& getTimeZone() const { return m_timeZone; }
  const std::string& getUserAgent() const { return m_userAgent; }

 private:
  void reportEnrichmentFailure(const std::string& reason) const;

  std::string m_timeZone;
  std::string m_userAgent;
  std::shared_ptr<system::Logger> m_logger;
};

}  // namespace tarnwick::wexo::kit
