#include "foundation/config_file.h"
namespace tq_config {
ConfigEntity::~ConfigEntity() = default;
Comment::Comment(std::string text) : ConfigEntity(CommentEntity), text_(std::move(text)) {}
std::string Comment::get() const { return std::string(1, commentSign) + text_; }
std::string Comment::getPure() const { return text_; }
Variable::Variable(const std::string* name, std::string value) : ConfigEntity(VariableEntity), name_(name), value_(std::move(value)) {}
std::string Variable::get() const { return *name_ + " " + value_; }
std::string Variable::getName() const { return *name_; }
std::string Variable::getValue() const { return value_; }
void Variable::setValue(const std::string& value) { value_ = value; }
ConfigFile::ConfigFile() = default;
ConfigFile::ConfigFile(const std::string&) {}
ConfigFile::ConfigFile(const ConfigFile&) {}
ConfigFile& ConfigFile::operator=(const ConfigFile&) { return *this; }
ConfigFile::~ConfigFile() = default;
void ConfigFile::load(const std::string&) {}
bool ConfigFile::save(const std::string&) const { return false; }
std::string ConfigFile::operator[](const std::string& name) const { throw VariableAbsentException(name); }
bool ConfigFile::variableExists(const std::string&) const { return false; }
void ConfigFile::addVariable(const std::string&, const std::string&) {}
void ConfigFile::addComment(const std::string&) {}
void ConfigFile::removeVariable(const std::string&) {}
void ConfigFile::removeComment(const std::string&) {}
bool ConfigFile::commentExists(const std::string&) const { return false; }
void ConfigFile::clear() {}
std::ostream& operator<<(std::ostream& out, const ConfigEntity& e) { return out << e.get() << std::endl; }
}
