// Streams the features of a GeoJSON text one at a time, so that a large
// export is never held whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>

namespace zdtool {

// Called with each feature object and its 1-based number; returns false,
// with a message, to stop reading.
using FeatureHandler =
    std::function<bool(const nlohmann::json& feature, uint64_t number, std::string* error)>;

// Reads a FeatureCollection, a single Feature, or a sequence of Features
// separated by newlines or by RS characters (RFC 8142). Only the feature
// being handed out is built in memory. Returns false with a one-line message
// on malformed input or when the handler stops.
bool ReadGeoJsonFeatures(std::istream& in, const FeatureHandler& onFeature, std::string* error);

}  // namespace zdtool
