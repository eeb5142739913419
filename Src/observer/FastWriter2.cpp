#include "observer/FastWriter2.h"

#include <memory>
#include <sstream>

#include <json/writer.h>

namespace Json {

FastWriter2::~FastWriter2() {}

std::string FastWriter2::write(const Value& root) {
    StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["enableYAMLCompatibility"] = false;
    builder["dropNullPlaceholders"] = false;
    builder["useSpecialFloats"] = false;
    builder["emitUTF8"] = false;
    builder["precision"] = 17;
    builder["precisionType"] = "significant";
    std::unique_ptr<StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(root, &out);
    return out.str();
}

}  // namespace Json
