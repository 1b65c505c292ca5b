/*
 * Keeps a configuration file in memory as an ordered list of comments and variables, with index_
 * mapping each variable name to that variable's list position. Lookup, update and removal go
 * through the index, so they never scan the list; only the comment operations scan it. A Variable
 * does not own its name: it points at its own key inside index_, which a std::map node keeps at a
 * fixed address until it is erased. Loading parses trimmed lines into the list. Copies rebuild
 * through addComment and addVariable, and saving writes each entity's get() on a line of its own.
 */
#include "foundation/config_file.h"

#include <fstream>

#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"

namespace tq_config {

ConfigEntity::~ConfigEntity() = default;

Comment::Comment(std::string text) : ConfigEntity(CommentEntity), text_(std::move(text)) {}

std::string Comment::get() const { return std::string(1, commentSign) + text_; }

std::string Comment::getPure() const { return text_; }

Variable::Variable(const std::string* name, std::string value)
    : ConfigEntity(VariableEntity), name_(name), value_(std::move(value))
{
}

std::string Variable::get() const { return *name_ + " " + value_; }

std::string Variable::getName() const { return *name_; }

std::string Variable::getValue() const { return value_; }

void Variable::setValue(const std::string& value) { value_ = value; }

ConfigFile::ConfigFile() = default;

ConfigFile::ConfigFile(const std::string& path) { load(path); }

// Entities are rebuilt rather than copied, because each copied Variable's name pointer would still
// point into other's index_ and dangle once other is destroyed.
ConfigFile::ConfigFile(const ConfigFile& other) { copy_entities_from(other); }

ConfigFile& ConfigFile::operator=(const ConfigFile& other)
{
    if (this != &other) {
        // clear() also empties file_name_, so the assigned object ends up with no file name.
        clear();
        copy_entities_from(other);
    }
    return *this;
}

ConfigFile::~ConfigFile() = default;

void ConfigFile::copy_entities_from(const ConfigFile& other)
{
    for (const auto& entity : other.entities_) {
        if (entity->getType() == CommentEntity) {
            addComment(static_cast<const Comment&>(*entity).getPure());
        } else {
            const auto& variable = static_cast<const Variable&>(*entity);
            addVariable(variable.getName(), variable.getValue());
        }
    }
}

void ConfigFile::load(const std::string& path)
{
    file_name_ = path;
    std::string error;
    // loadConfig appends to what is already present, so loading one file twice doubles its
    // comments, while its variables take the later values.
    if (!loadConfig(error))
        throw WrongConfigException(error);
}

bool ConfigFile::loadConfig(std::string& error)
{
    std::ifstream in(file_name_);
    if (!in.is_open()) {
        error = "Can't open file " + telvinor_common::single_quoted(file_name_);
        return false;
    }
    std::string line;
    while (!in.eof() && !in.fail()) {
        if (!std::getline(in, line))
            break;
        // The blanks of the whole line go first: "  name   some value  " becomes name "name" and
        // value "some value", and a trimmed empty line is skipped.
        line = tq_strings::trim(line);
        if (line.empty())
            continue;
        if (line[0] == commentSign) {
            addComment(line.substr(1));
            continue;
        }
        // The name ends at the first blank or tab, so "k=v" is one name. A line with no blank
        // becomes a variable with an empty value and is saved as "flag ".
        const auto name_end = line.find_first_of(" \t");
        if (name_end == std::string::npos) {
            addVariable(line, std::string());
            continue;
        }
        const auto value_start = line.find_first_not_of(" \t", name_end);
        // The line is trimmed, so a value follows the blanks.
        addVariable(line.substr(0, name_end), line.substr(value_start));
    }
    return true;
}

bool ConfigFile::save(const std::string& path) const
{
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out.is_open())
        return false;
    for (const auto& entity : entities_)
        out << entity->get() << '\n';
    out.close();
    // close() flushes the buffer, so a write error that appears only on flush, such as on a full
    // device, still shows in fail().
    return !out.fail();
}

std::string ConfigFile::operator[](const std::string& name) const
{
    const auto it = index_.find(name);
    if (it == index_.end())
        throw VariableAbsentException(name);
    return static_cast<const Variable&>(**it->second).getValue();
}

bool ConfigFile::variableExists(const std::string& name) const { return index_.count(name) != 0; }

void ConfigFile::addVariable(const std::string& name, const std::string& value)
{
    const auto it = index_.find(name);
    if (it != index_.end()) {
        // A repeated name only changes the value; the variable keeps its first position, so "a 1",
        // "b 2", "a 3" loads as "a 3", "b 2".
        static_cast<Variable&>(**it->second).setValue(value);
        return;
    }
    // The key is inserted first, with a placeholder iterator, so that the Variable can point at
    // the map's own copy of the name. If creating or inserting the Variable throws, the key is
    // erased again, so index_ never keeps an entry that points at end().
    auto inserted = index_.emplace(name, entities_.end()).first;
    try {
        auto variable = std::make_shared<Variable>(&inserted->first, value);
        inserted->second = entities_.insert(entities_.end(), std::move(variable));
    } catch (...) {
        index_.erase(inserted);
        throw;
    }
}

void ConfigFile::addComment(const std::string& text) { entities_.push_back(std::make_shared<Comment>(text)); }

void ConfigFile::removeVariable(const std::string& name)
{
    const auto it = index_.find(name);
    if (it == index_.end())
        throw VariableAbsentException(name);
    // The list element goes first, while it->second is still at hand; erasing the map node also
    // frees the name string that the Variable pointed to.
    entities_.erase(it->second);
    index_.erase(it);
}

void ConfigFile::removeComment(const std::string& line)
{
    for (auto it = entities_.begin(); it != entities_.end(); ++it) {
        // get() includes the '#', so removeComment("second") does not match a comment added as
        // addComment("second"). Only the first matching line is removed.
        if ((*it)->getType() == CommentEntity && (*it)->get() == line) {
            entities_.erase(it);
            return;
        }
    }
}

bool ConfigFile::commentExists(const std::string& line) const
{
    for (const auto& entity : entities_) {
        if (entity->getType() == CommentEntity && entity->get() == line)
            return true;
    }
    return false;
}

void ConfigFile::clear()
{
    entities_.clear();
    index_.clear();
    file_name_.clear();
}

std::ostream& operator<<(std::ostream& out, const ConfigEntity& entity)
{
    // std::endl also flushes the stream after each entity.
    out << entity.get() << std::endl;
    return out;
}

} // namespace tq_config
