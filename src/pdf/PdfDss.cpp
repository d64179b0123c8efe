/*
 * Reads and rewrites the catalog's document security store. ReadDss resolves the catalog's /DSS,
 * loads every stream that its /Certs, /OCSPs and /CRLs arrays refer to into the matching list
 * under a size bound, and collects the /VRI keys. DssUpdate reads the same store and builds a new
 * /DSS object that keeps the existing references and the other /VRI entries, adding streams only
 * for data not yet stored. It then rewrites the catalog to name that object and passes both to
 * WriteUpdate. kStoreKeys, kVriKeys and ListOf share the index 0 to 2, which keeps the three
 * arrays aligned.
 */
#include "pdf/PdfDss.h"

#include <algorithm>
#include <map>
#include <utility>

#include "pdf/PdfForm.h"
#include "pdf/PdfUpdate.h"

namespace kelm::pdf {
namespace {

// The store's arrays, in the order TPdfValidationData lists them, and the matching /VRI keys.
constexpr const char* kStoreKeys[] = {"Certs", "OCSPs", "CRLs"};
constexpr const char* kVriKeys[] = {"Cert", "OCSP", "CRL"};
// A bound on what a store's streams may hold in all: far above any real path's data.
constexpr size_t kMaxDssData = 64u << 20;

// Index 0 gives certificates, 1 OCSP responses and any other index CRLs; being a template, it
// serves both the const entries and the data being filled.
template <class TData>
auto& ListOf(TData& D, size_t I) {
  return I == 0 ? D.Certificates : I == 1 ? D.OcspResponses : D.Crls;
}

TPdfObject StoreOf(TPdfReader& Reader, const TPdfCatalog& Catalog) {
  const TPdfObject* entry = Catalog.Dict.Get("DSS");
  if (entry == nullptr) {
    return {};
  }
  return Reader.Resolve(*entry);
}

std::string Join(const std::vector<std::string>& Refs) {
  std::string s;
  for (const std::string& r : Refs) {
    // A space goes only between items: {"5 0 R", "7 0 R"} gives "5 0 R 7 0 R".
    s += (s.empty() ? "" : " ") + r;
  }
  return s;
}

// The keys of Store's /VRI dictionary.
std::vector<std::string> VriKeysOf(TPdfReader& Reader, const TPdfObject& Store) {
  const TPdfObject* vri = Store.Is(TPdfKind::dict) ? Store.Get("VRI") : nullptr;
  const TPdfObject vris = vri != nullptr ? Reader.Resolve(*vri) : TPdfObject{};
  std::vector<std::string> keys;
  // A /VRI entry that is absent or not a dictionary gives no keys.
  for (size_t i = 0; vris.Is(TPdfKind::dict) && i < vris.Keys.size(); ++i) {
    keys.push_back(vris.Keys[i].Text);
  }
  return keys;
}

}  // namespace

TPdfValidationData ReadDss(TPdfReader& Reader) {
  TPdfValidationData d;
  size_t total = 0;
  const TPdfObject store = StoreOf(Reader, ReadCatalog(Reader));
  // A missing or non-dictionary store ends the loop at once, so a file without one yields empty
  // data.
  for (size_t k = 0; k < 3 && store.Is(TPdfKind::dict); ++k) {
    const TPdfObject* entry = store.Get(kStoreKeys[k]);
    if (entry == nullptr) {
      continue;
    }
    const TPdfObject list = Reader.Resolve(*entry);
    for (size_t i = 0; list.Is(TPdfKind::array) && i < list.Items.size(); ++i) {
      // Only references are read as streams, using the object number held in Int; direct items in
      // the array are skipped.
      if (list.Items[i].Is(TPdfKind::ref)) {
        std::string data = Reader.StreamContents(static_cast<uint64_t>(list.Items[i].Int));
        total += data.size();
        // The total runs across all three arrays, and the check comes before the stream is kept.
        if (total > kMaxDssData) {
          throw EPalvex(std::string(kDamagedPdf) +
                        "its document security store holds more than 64 MiB");
        }
        ListOf(d, k).push_back(std::move(data));
      }
    }
  }
  d.VriKeys = VriKeysOf(Reader, store);
  return d;
}

std::vector<std::string> ReadVriKeys(TPdfReader& Reader) {
  return VriKeysOf(Reader, StoreOf(Reader, ReadCatalog(Reader)));
}

std::string DssUpdate(std::string_view Pdf, const std::string& VriKey,
                      const TPdfValidationData& Data) {
  TPdfMemoryInput in(Pdf);
  return DssUpdate(in, {{VriKey, Data}});
}

std::string DssUpdate(TPdfInput& Input, const std::vector<TPdfVri>& Entries) {
  TPdfReader reader(Input);
  const TPdfUpdateBase base = ReadUpdateBase(reader, Input.Size());
  const TPdfCatalog catalog = ReadCatalog(reader);
  const TPdfObject store = StoreOf(reader, catalog);
  // New streams are numbered upward from base.Objects, and the store takes the next number after
  // all of them.
  uint64_t next = base.Objects;
  std::vector<TPdfUpdateObject> objects;

  // Each array: the existing references as written, then a stream for each datum not stored yet;
  // each entry's own /VRI arrays refer to the streams that hold its data, old or new.
  std::string body = "<<\n/Type /DSS\n";
  std::vector<std::string> vris(Entries.size());
  for (size_t e = 0; e < Entries.size(); ++e) {
    vris[e] = "/" + Entries[e].Key + " <<\n";
  }
  for (size_t k = 0; k < 3; ++k) {
    std::vector<std::string> refs;
    // Keyed by contents, so identical DER bytes are written once even when two entries share them,
    // and both entries list the same reference.
    std::map<std::string, std::string> stored;  // data -> its stream's reference
    const TPdfObject* entry = store.Is(TPdfKind::dict) ? store.Get(kStoreKeys[k]) : nullptr;
    const TPdfObject list = entry != nullptr ? reader.Resolve(*entry) : TPdfObject{};
    for (size_t i = 0; list.Is(TPdfKind::array) && i < list.Items.size(); ++i) {
      // Every existing item is written back as it stands, references or not, so the old arrays
      // keep their order.
      const std::string ref = WritePdfObject(list.Items[i]);
      refs.push_back(ref);
      if (list.Items[i].Is(TPdfKind::ref)) {
        stored.emplace(reader.StreamContents(static_cast<uint64_t>(list.Items[i].Int)), ref);
      }
    }
    for (size_t e = 0; e < Entries.size(); ++e) {
      std::vector<std::string> own;
      for (const std::string& der : ListOf(Entries[e].Data, k)) {
        auto it = stored.find(der);
        if (it == stored.end()) {
          const std::string ref = std::to_string(next) + " 0 R";
          objects.push_back({next++, 0,
                             "<<\n/Length " + std::to_string(der.size()) + "\n>>\nstream\n" + der +
                                 "\nendstream\n"});
          refs.push_back(ref);
          it = stored.emplace(der, ref).first;
        }
        // The same stream is listed only once in one entry's array.
        if (std::find(own.begin(), own.end(), it->second) == own.end()) {
          own.push_back(it->second);
        }
      }
      if (!own.empty()) {
        vris[e] += std::string("/") + kVriKeys[k] + " [" + Join(own) + "]\n";
      }
    }
    // An array with neither old nor new items is left out of the store.
    if (!refs.empty()) {
      body += std::string("/") + kStoreKeys[k] + " [" + Join(refs) + "]\n";
    }
  }

  // The other signatures' /VRI entries stay; those of the entries are written anew.
  body += "/VRI <<\n";
  const TPdfObject* oldVri = store.Is(TPdfKind::dict) ? store.Get("VRI") : nullptr;
  const TPdfObject old = oldVri != nullptr ? reader.Resolve(*oldVri) : TPdfObject{};
  // An old key that equals an entry's key is dropped; that entry's subdictionary replaces it, and
  // is written even when the entry has no data.
  for (size_t i = 0; old.Is(TPdfKind::dict) && i < old.Keys.size(); ++i) {
    if (std::none_of(Entries.begin(), Entries.end(),
                     [&](const TPdfVri& E) { return E.Key == old.Keys[i].Text; })) {
      body += WritePdfObject(old.Keys[i]) + " " + WritePdfObject(old.Items[i]) + "\n";
    }
  }
  for (const std::string& v : vris) {
    body += v + ">>\n";
  }
  body += ">>\n>>\n";
  const uint64_t dssNum = next++;
  objects.push_back({dssNum, 0, body});

  // The catalog names the new store in place of the old one.
  std::string dict = catalog.Text;
  const TPdfObject& cat = catalog.Dict;
  // Erasing from the last key back keeps the earlier offsets, which are relative to cat.Begin,
  // valid.
  for (size_t k = cat.Keys.size(); k-- > 0;) {
    if (cat.Keys[k].Text == "DSS") {
      dict.erase(cat.Keys[k].Begin - cat.Begin, cat.Items[k].End - cat.Keys[k].Begin);
    }
  }
  // The last ">>" closes the catalog; the text before it, with trailing whitespace trimmed, gets
  // the /DSS entry and a new closing. Text shorter than "<<" is rejected.
  const size_t close = dict.rfind(">>");
  if (close == std::string::npos || close < 2) {
    throw EPalvex("PDF format or version not supported");
  }
  dict = dict.substr(0, close);
  while (!dict.empty() && (dict.back() == '\n' || dict.back() == '\r' || dict.back() == ' ')) {
    dict.pop_back();
  }
  // The catalog keeps its number and generation, so it takes the old one's place.
  objects.insert(objects.begin(), {catalog.Ref.Num, catalog.Ref.Gen,
                                   dict + "\n/DSS " + std::to_string(dssNum) + " 0 R\n>>\n"});
  // The revision's own identifier (ISO 32000-1 §14.4): digits of the signature's key.
  return WriteUpdate(base, objects, Entries.front().Key.substr(0, 32)).Text;
}

}  // namespace kelm::pdf
