// Structure-aware mutation of schema messages through protobuf reflection, for the fuzz targets.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

// Supplied by libFuzzer when the binary links against it; mutate_string calls it, so any target
// using this header must be built as a libFuzzer target.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace ruvo::fuzz {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// libFuzzer's own byte mutation of a string, bounded by `max_size` bytes.
inline std::string mutate_string(std::string text, std::size_t max_size) {
  // The length is saved before the buffer grows, because LLVMFuzzerMutate must see only the real
  // bytes as data and the rest as spare room.
  const std::size_t size = text.size();
  // The buffer is never shrunk here, so a `max_size` below the current length still mutates the
  // whole text. For example, "abc" with a `max_size` of 19 becomes a 19-byte buffer with 3 live
  // bytes.
  text.resize(std::max(size, max_size));
  // LLVMFuzzerMutate returns the new length, at most text.size(), and this resize cuts off the
  // unused spare bytes.
  text.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(text.data()), size, text.size()));
  return text;
}

// One mutation per call: a field somewhere in the message is set, cleared, grown,
// shrunk or changed, with values that tend to break assumptions (bounds, NaN,
// names taken from elsewhere in the message so that references still resolve).
class ProtoMutator {
 public:
  // The generator is held by reference, so it must outlive the mutator, and every call advances
  // the caller's own sequence. `names` seeds the pool that text() draws from.
  ProtoMutator(std::mt19937& random, std::vector<std::string> names) : random_(random), names_(std::move(names)) {}

  void mutate(Message& root) {
    // Runs before any change and appends to names_, which is never cleared, so repeated mutate
    // calls on one mutator let frequent strings build up and get picked more often.
    collect_strings(root);
    Message* message = &root;
    // Walk down through set sub-messages; each level may be the one changed.
    for (int depth = 0; depth < 12 && chance(3, 4); ++depth) {
      // Only sub-messages that are already set are offered. Each extra level is entered with
      // probability 3/4, so the root itself is changed a quarter of the time.
      Message* child = random_child(*message);
      // No set sub-message means the walk stops and this level is the one changed.
      if (child == nullptr) break;
      message = child;
    }
    const auto* descriptor = message->GetDescriptor();
    // A message type that declares no fields leaves nothing to change, so this call makes no
    // mutation.
    if (descriptor->field_count() == 0) return;
    // Any declared field may be picked, set or not, so this step can also create fields that were
    // absent.
    mutate_field(*message, descriptor->field(pick(descriptor->field_count())));
  }

 private:
  bool chance(int in, int of) { return pick(of) < in; }
  // `count` must be positive. The result is a 32-bit draw modulo count: pick(4) gives 0 to 3, so
  // chance(3, 4) is true for 0, 1 and 2.
  int pick(int count) { return static_cast<int>(random_() % static_cast<unsigned>(count)); }

  // Recurses only through fields that ListFields reports as present, and gathers string values
  // from every depth.
  void collect_strings(const Message& message) {
    const Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
      const bool repeated = field->is_repeated();
      const int count = repeated ? reflection->FieldSize(message, field) : 1;
      for (int i = 0; i < count; ++i) {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
          names_.push_back(repeated ? reflection->GetRepeatedString(message, field, i)
                                    : reflection->GetString(message, field));
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          collect_strings(repeated ? reflection->GetRepeatedMessage(message, field, i)
                                   : reflection->GetMessage(message, field));
        }
      }
    }
  }

  // Every element of a repeated message field counts as one candidate, just like a singular field.
  // For example, one set singular child plus a three-element list gives four candidates, each with
  // a 1/4 chance.
  Message* random_child(Message& message) {
    const Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    std::vector<Message*> children;
    for (const FieldDescriptor* field : fields) {
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (!field->is_repeated()) {
        // ListFields listed this field, so it is already set and MutableMessage returns it rather
        // than creating it.
        children.push_back(reflection->MutableMessage(&message, field));
        continue;
      }
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        children.push_back(reflection->MutableRepeatedMessage(&message, field, i));
      }
    }
    return children.empty() ? nullptr : children[pick(static_cast<int>(children.size()))];
  }

  void mutate_field(Message& message, const FieldDescriptor* field) {
    const Reflection* reflection = message.GetReflection();
    if (field->is_repeated()) {
      mutate_repeated(message, field);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Setting a oneof member also switches the oneof (a step changes kind).
      if (reflection->HasField(message, field) && chance(1, 4)) {
        // Clearing only happens on a field that is set. Otherwise MutableMessage below creates the
        // message if it is missing.
        reflection->ClearField(&message, field);
      } else {
        Message* child = reflection->MutableMessage(&message, field);
        if (child->GetDescriptor()->field_count() > 0 && chance(1, 2)) {
          // Half the time the new or existing child also gets one of its own fields changed, one
          // level deep per recursion.
          mutate_field(*child, child->GetDescriptor()->field(pick(child->GetDescriptor()->field_count())));
        }
      }
    } else {
      // -1 selects the singular accessors in set_scalar.
      set_scalar(message, field, -1);
    }
  }

  void mutate_repeated(Message& message, const FieldDescriptor* field) {
    const Reflection* reflection = message.GetReflection();
    const int size = reflection->FieldSize(message, field);
    // Five equally likely actions. An action whose size check fails falls through to appending, so
    // an empty field always grows, and a one-element field appends on action 1 too.
    const int action = pick(5);
    if (action == 0 && size > 0) {
      // Moving the chosen element to the end lets RemoveLast delete it. Only the element that was
      // last changes position.
      reflection->SwapElements(&message, field, pick(size), size - 1);
      reflection->RemoveLast(&message, field);
    } else if (action == 1 && size > 1) {
      // Both indices may be equal, and then the call changes nothing.
      reflection->SwapElements(&message, field, pick(size), pick(size));
    } else if (action == 2 && size > 0) {
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        Message* element = reflection->MutableRepeatedMessage(&message, field, pick(size));
        if (element->GetDescriptor()->field_count() > 0) {
          mutate_field(*element, element->GetDescriptor()->field(pick(element->GetDescriptor()->field_count())));
        }
      } else {
        set_scalar(message, field, pick(size));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      Message* added = reflection->AddMessage(&message, field);
      // The source index is picked from the old size, so the new element is never copied onto
      // itself. Otherwise it stays empty.
      if (size > 0 && chance(1, 2)) added->CopyFrom(reflection->GetRepeatedMessage(message, field, pick(size)));
    } else {
      add_scalar(message, field);
    }
  }

  template <typename T>
  T integer(T current) {
    using limits = std::numeric_limits<T>;
    // Cases 5 and 6 add or subtract in the unsigned type, so wrapping is defined: int32 max plus 1
    // gives int32 min. For unsigned types, case 2 gives the maximum value.
    switch (pick(8)) {
      case 0: return 0;
      case 1: return 1;
      case 2: return static_cast<T>(-1);
      case 3: return limits::min();
      case 4: return limits::max();
      case 5: return static_cast<T>(static_cast<std::make_unsigned_t<T>>(current) + 1u);
      case 6: return static_cast<T>(static_cast<std::make_unsigned_t<T>>(current) - 1u);
      default: return static_cast<T>(pick(64));
    }
  }

  template <typename T>
  T real(T current) {
    using limits = std::numeric_limits<T>;
    // Doubling can overflow to infinity, and doubling or negating a NaN keeps it NaN. The default
    // case draws from a normal distribution with standard deviation 10 and converts it to T.
    switch (pick(10)) {
      case 0: return 0;
      case 1: return -T(0);
      case 2: return limits::quiet_NaN();
      case 3: return limits::infinity();
      case 4: return -limits::infinity();
      case 5: return limits::max();
      case 6: return limits::denorm_min();
      case 7: return current * 2;
      case 8: return -current;
      default: return static_cast<T>(std::normal_distribution<double>(0, 10)(random_));
    }
  }

  std::string text(const std::string& current) {
    // When the pool is non-empty, two times in three the value becomes a string seen elsewhere in
    // the message. An empty string then comes out 1/3 × 1/8, which is 1/24 of the time.
    if (!names_.empty() && chance(2, 3)) return names_[pick(static_cast<int>(names_.size()))];
    // Mutation may lengthen the text by at most 16 bytes.
    return chance(1, 8) ? std::string() : mutate_string(current, current.size() + 16);
  }

  // index -1: the singular field; otherwise that element of the repeated field.
  void set_scalar(Message& message, const FieldDescriptor* field, int index) {
    const Reflection* reflection = message.GetReflection();
    const bool one = index < 0;
// Each case reads the current value, passes it to `make`, and writes the result back to the
// singular field or to element `index`.
#define RUVO_FUZZ_SET(CPP, Name, make)                                                                 \
  case FieldDescriptor::CPPTYPE_##CPP: {                                                               \
    const auto current = one ? reflection->Get##Name(message, field)                                   \
                             : reflection->GetRepeated##Name(message, field, index);                   \
    if (one) reflection->Set##Name(&message, field, make(current));                                    \
    else reflection->SetRepeated##Name(&message, field, index, make(current));                         \
    break;                                                                                             \
  }
    switch (field->cpp_type()) {
      RUVO_FUZZ_SET(INT32, Int32, integer<std::int32_t>)
      RUVO_FUZZ_SET(INT64, Int64, integer<std::int64_t>)
      RUVO_FUZZ_SET(UINT32, UInt32, integer<std::uint32_t>)
      RUVO_FUZZ_SET(UINT64, UInt64, integer<std::uint64_t>)
      RUVO_FUZZ_SET(FLOAT, Float, real<float>)
      RUVO_FUZZ_SET(DOUBLE, Double, real<double>)
      RUVO_FUZZ_SET(STRING, String, text)
      RUVO_FUZZ_SET(ENUM, EnumValue, enum_value)
      case FieldDescriptor::CPPTYPE_BOOL:
        // Bools are flipped rather than drawn at random, so this step always changes the value.
        if (one) reflection->SetBool(&message, field, !reflection->GetBool(message, field));
        else reflection->SetRepeatedBool(&message, field, index, !reflection->GetRepeatedBool(message, field, index));
        break;
      default:
        break;
    }
#undef RUVO_FUZZ_SET
  }

  // New elements start from neutral seeds: 0 for integers, so the ±1 cases give 1 or -1; 1 for
  // reals, so doubling gives 2 and negation gives -1; and "" for strings.
  void add_scalar(Message& message, const FieldDescriptor* field) {
    const Reflection* reflection = message.GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: reflection->AddInt32(&message, field, integer<std::int32_t>(0)); break;
      case FieldDescriptor::CPPTYPE_INT64: reflection->AddInt64(&message, field, integer<std::int64_t>(0)); break;
      case FieldDescriptor::CPPTYPE_UINT32: reflection->AddUInt32(&message, field, integer<std::uint32_t>(0)); break;
      case FieldDescriptor::CPPTYPE_UINT64: reflection->AddUInt64(&message, field, integer<std::uint64_t>(0)); break;
      case FieldDescriptor::CPPTYPE_FLOAT: reflection->AddFloat(&message, field, real<float>(1)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: reflection->AddDouble(&message, field, real<double>(1)); break;
      case FieldDescriptor::CPPTYPE_BOOL: reflection->AddBool(&message, field, chance(1, 2)); break;
      case FieldDescriptor::CPPTYPE_ENUM: reflection->AddEnumValue(&message, field, enum_value(0)); break;
      case FieldDescriptor::CPPTYPE_STRING: reflection->AddString(&message, field, text("")); break;
      default: break;
    }
  }

  // Small values mostly (the declared ones among them), sometimes extreme ones.
  int enum_value(int current) { return chance(3, 4) ? pick(12) : integer<std::int32_t>(current); }

  std::mt19937& random_;
  // Holds the constructor names plus every string collected during earlier mutate calls.
  std::vector<std::string> names_;
};

}  // namespace ruvo::fuzz
