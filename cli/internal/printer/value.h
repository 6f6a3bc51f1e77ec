// What the printer is handed: a reference to one result of any type, with the
// little it must know about that type to print it. The shape (one value, a
// list, a stand-in for a type, nothing) and the element type decide which
// layout, table or JSON writer applies.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "lib/base/error.h"

namespace google::protobuf {
class Message;
template <class T>
class RepeatedPtrField;
}  // namespace google::protobuf
namespace k8s {
class Object;
class MetaObject;
}  // namespace k8s
namespace tabwriter {
class Writer;
}

namespace tovra::printer {

// Stands for the type T instead of being a value of it. The text form of the
// audit-log event's token is the audit-log header; JSON and templates print
// nothing for a token.
template <class T>
struct TypeToken {};

// A result that writes its own text form into a column aligner.
class PrintableAsText {
 public:
  virtual ~PrintableAsText() = default;
  virtual base::Result<void> PrintObjectAsText(tabwriter::Writer& w) const = 0;
};

class Value {
 public:
  enum class Shape { None, Single, List, Token };

  // Nothing at all.
  Value() = default;
  static Value none() { return Value(); }

  template <class T>
  static Value Of(T& v) {
    using U = std::remove_cv_t<T>;
    Value out;
    if constexpr (std::is_same_v<U, std::nullptr_t>) {
      return out;
    } else if constexpr (IsToken<U>::value) {
      out.shape_ = Shape::Token;
      out.elem_ = ElemOps::make<typename IsToken<U>::type>();
    } else if constexpr (IsOptional<U>::value) {
      using E = typename U::value_type;
      out.shape_ = Shape::Single;
      out.elem_ = ElemOps::make<E>();
      out.ptr_ = v ? const_cast<void*>(static_cast<const void*>(&*v)) : nullptr;
      out.mutable_ = !std::is_const_v<T>;
    } else if constexpr (std::is_pointer_v<U>) {
      using E = std::remove_cv_t<std::remove_pointer_t<U>>;
      out.shape_ = Shape::Single;
      out.elem_ = ElemOps::make<E>();
      out.ptr_ = const_cast<void*>(static_cast<const void*>(v));
      out.mutable_ = !std::is_const_v<std::remove_pointer_t<U>>;
    } else if constexpr (IsList<U>::value) {
      using E = typename U::value_type;
      out.shape_ = Shape::List;
      out.elem_ = ElemOps::make<E>();
      out.ptr_ = const_cast<void*>(static_cast<const void*>(&v));
      out.mutable_ = !std::is_const_v<T>;
      out.size_ = [](const void* l) -> std::size_t {
        return static_cast<std::size_t>(static_cast<const U*>(l)->size());
      };
      out.at_ = [](void* l, std::size_t i) -> void* {
        return &(*static_cast<U*>(l))[static_cast<int>(i)];
      };
    } else {
      out.shape_ = Shape::Single;
      out.elem_ = ElemOps::make<U>();
      out.ptr_ = const_cast<void*>(static_cast<const void*>(&v));
      out.mutable_ = !std::is_const_v<T>;
    }
    out.whole_ = &typeid(U);
    return out;
  }

  Shape shape() const { return shape_; }
  bool isList() const { return shape_ == Shape::List; }
  bool isToken() const { return shape_ == Shape::Token; }
  // The type of the value, or of the list's elements, or the type a token
  // stands for.
  std::type_index type() const { return elem_ ? std::type_index(*elem_->type) : typeid(void); }
  // A single value that refers to nothing (an empty optional, a null pointer).
  bool absent() const { return shape_ == Shape::Single && !ptr_; }
  // Whether the printer may change the value (it clears the managed fields of
  // deployment resources on the object itself).
  bool isMutable() const { return mutable_; }
  // The name of the whole value's type, for messages.
  std::string typeName() const;

  std::size_t size() const { return shape_ == Shape::List ? size_(ptr_) : 0; }
  // The single value, or element i of a list.
  void* get() const { return ptr_; }
  void* at(std::size_t i) const { return at_(ptr_, i); }
  template <class E>
  const E* as() const {
    return static_cast<const E*>(ptr_);
  }
  template <class E>
  const E* as(std::size_t i) const {
    return static_cast<const E*>(at(i));
  }
  // Pointers to the elements of a list of E, in order.
  template <class E>
  std::vector<const E*> rows() const {
    std::vector<const E*> out;
    for (std::size_t i = 0; i < size(); ++i) out.push_back(as<E>(i));
    return out;
  }

  // What is known of an element: views as a protocol message or a resource,
  // its own JSON form, its own text form. Null when it is none of these.
  const google::protobuf::Message* message(const void* e) const {
    return elem_ && elem_->message ? elem_->message(e) : nullptr;
  }
  bool isMessage() const { return elem_ && elem_->message; }
  // The default instance of the message type, for an absent message.
  const google::protobuf::Message* prototype() const {
    return elem_ && elem_->prototype ? elem_->prototype() : nullptr;
  }
  k8s::MetaObject* meta(void* e) const { return elem_ && elem_->meta ? elem_->meta(e) : nullptr; }
  bool isResource() const { return elem_ && elem_->meta; }
  k8s::Object* object(void* e) const { return elem_ && elem_->object ? elem_->object(e) : nullptr; }
  const PrintableAsText* printable(const void* e) const {
    return elem_ && elem_->printable ? elem_->printable(e) : nullptr;
  }
  // The element's compact JSON from its own MarshalJSON, when it has one.
  bool hasOwnJSON() const { return elem_ && elem_->marshal; }
  std::string ownJSON(const void* e) const { return elem_->marshal(e); }

 private:
  template <class T>
  struct IsToken : std::false_type {};
  template <class T>
  struct IsToken<TypeToken<T>> : std::true_type {
    using type = T;
  };
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};
  template <class T>
  struct IsList : std::false_type {};
  template <class T, class A>
  struct IsList<std::vector<T, A>> : std::true_type {};
  template <class T>
  struct IsList<google::protobuf::RepeatedPtrField<T>> : std::true_type {};

  struct ElemOps {
    const std::type_info* type = nullptr;
    const google::protobuf::Message* (*message)(const void*) = nullptr;
    const google::protobuf::Message* (*prototype)() = nullptr;
    k8s::MetaObject* (*meta)(void*) = nullptr;
    k8s::Object* (*object)(void*) = nullptr;
    const PrintableAsText* (*printable)(const void*) = nullptr;
    std::string (*marshal)(const void*) = nullptr;

    template <class E>
    static const ElemOps* make() {
      static constexpr ElemOps ops = build<E>();
      return &ops;
    }
    template <class E>
    static constexpr ElemOps build() {
      ElemOps o;
      o.type = &typeid(E);
      if constexpr (std::is_base_of_v<google::protobuf::Message, E>) {
        o.message = [](const void* p) {
          return static_cast<const google::protobuf::Message*>(static_cast<const E*>(p));
        };
        o.prototype = [] {
          return static_cast<const google::protobuf::Message*>(&E::default_instance());
        };
      }
      if constexpr (std::is_base_of_v<k8s::MetaObject, E>)
        o.meta = [](void* p) { return static_cast<k8s::MetaObject*>(static_cast<E*>(p)); };
      if constexpr (std::is_base_of_v<k8s::Object, E>)
        o.object = [](void* p) { return static_cast<k8s::Object*>(static_cast<E*>(p)); };
      if constexpr (std::is_base_of_v<PrintableAsText, E>)
        o.printable = [](const void* p) {
          return static_cast<const PrintableAsText*>(static_cast<const E*>(p));
        };
      if constexpr (requires(const E& e) {
                      { e.MarshalJSON() } -> std::convertible_to<std::string>;
                    })
        o.marshal = [](const void* p) -> std::string {
          return static_cast<const E*>(p)->MarshalJSON();
        };
      return o;
    }
  };

  Shape shape_ = Shape::None;
  const ElemOps* elem_ = nullptr;
  const std::type_info* whole_ = nullptr;
  void* ptr_ = nullptr;
  bool mutable_ = false;
  std::size_t (*size_)(const void*) = nullptr;
  void* (*at_)(void*, std::size_t) = nullptr;
};

}  // namespace tovra::printer
