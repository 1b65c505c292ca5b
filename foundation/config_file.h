#pragma once
// Line-oriented configuration files: one variable per line (name, blanks,
// value) and comment lines starting with '#'. Entities keep file order, so a
// file can be read, changed and written back with its comments in place.

#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace tq_config {

constexpr char commentSign = '#';

enum ConfigEntityType : std::uint32_t {
    CommentEntity = 0,
    VariableEntity = 1,
};

class ConfigEntity {
public:
    explicit ConfigEntity(ConfigEntityType type) : type_(type) {}
    virtual ~ConfigEntity();
    // The entity as written in the file, without the line end.
    virtual std::string get() const = 0;
    ConfigEntityType getType() const { return type_; }

private:
    ConfigEntityType type_;
};

class Comment : public ConfigEntity {
public:
    // text without the leading '#'
    explicit Comment(std::string text);
    std::string get() const override;   // "#" + text
    std::string getPure() const;        // text
private:
    std::string text_;
};

class Variable : public ConfigEntity {
public:
    // The name string is owned by the file's index and outlives the variable.
    Variable(const std::string* name, std::string value);
    std::string get() const override;   // name + " " + value
    std::string getName() const;
    std::string getValue() const;
    void setValue(const std::string& value);

private:
    const std::string* name_;
    std::string value_;
};

// The file cannot be opened: "Can't open file '<path>'".
class WrongConfigException : public std::exception {
public:
    explicit WrongConfigException(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A variable that does not exist was asked for; what() is its bare name.
class VariableAbsentException : public std::exception {
public:
    explicit VariableAbsentException(std::string name) : name_(std::move(name)) {}
    const char* what() const noexcept override { return name_.c_str(); }

private:
    std::string name_;
};

class ConfigFile {
public:
    using EntityList = std::list<std::shared_ptr<ConfigEntity>>;
    using const_iterator = EntityList::const_iterator;

    ConfigFile();
    // Parses the file; throws WrongConfigException when it cannot be opened.
    explicit ConfigFile(const std::string& path);
    // Copies the entities (not the file name).
    ConfigFile(const ConfigFile& other);
    ConfigFile& operator=(const ConfigFile& other);
    virtual ~ConfigFile();

    // Parses the file into the entities already present (nothing is cleared).
    void load(const std::string& path);
    // Writes every entity on a line of its own; false when the file cannot be
    // opened or written. The stored file name is not changed.
    [[nodiscard]] bool save(const std::string& path) const;

    // The variable's value; throws VariableAbsentException(name).
    std::string operator[](const std::string& name) const;
    bool variableExists(const std::string& name) const;
    // A new name goes to the end; an existing one keeps its place.
    void addVariable(const std::string& name, const std::string& value);
    // text without the leading '#'
    void addComment(const std::string& text);
    // Throws VariableAbsentException(name) when absent.
    void removeVariable(const std::string& name);
    // line is the whole comment line with its '#'
    void removeComment(const std::string& line);
    bool commentExists(const std::string& line) const;
    void clear();

    const_iterator begin() const { return entities_.begin(); }
    const_iterator end() const { return entities_.end(); }

private:
    [[nodiscard]] bool loadConfig(std::string& error);
    void copy_entities_from(const ConfigFile& other);

    std::string file_name_;
    EntityList entities_;
    std::map<std::string, EntityList::iterator> index_;
};

std::ostream& operator<<(std::ostream& out, const ConfigEntity& entity);

} // namespace tq_config
