// Attack masks and names, grouped attacks, the credential-stuffing mark,
// and the tail fields: credential-stuffing data, response points, session.
#include "entry_int.h"

namespace sreq {
namespace {

// A field past the end, an absent one or a value of another kind reads as mask 0, so the mask
// accessors have no error to return and requests with fewer fields simply report no attacks.
AttackType mask_field(const Request& r, size_t index) {
    ValuePtr v = r.Field(index);
    return IsKind(v, Kind::Uint) ? v->u : 0;
}

// Names come out in ascending bit order. The attack table ends at number 55, so a higher bit finds
// no row and is skipped. A mask of 16777217 has bits 0 and 24 set and gives the names of types 0
// and 24.
void append_mask_names(AttackType mask, std::vector<std::string>* out) {
    // The shifted 1 must have the 64-bit mask type, because shifting a plain int would be
    // undefined for the upper bits.
    for (int bit = 0; bit < 64; bit++)
        if (mask & (AttackType{1} << bit))
            if (const AttackInfo* a = AttackByID(bit)) out->emplace_back(a->Name);
}

// Marker of a response point: "SHA1" says the value is a digest.
bool sensitive_marker(std::string_view marker) { return marker == "SHA1"; }

}  // namespace

AttackType Request::AttackTypeGlobal() const { return mask_field(*this, kFieldAttackGlobal); }
AttackType Request::AttackTypeGlobalExperimental() const {
    return mask_field(*this, kFieldAttackGlobalExperimental);
}
AttackType Request::AttackTypeLocal() const { return mask_field(*this, kFieldAttackLocal); }
AttackType Request::AttackTypeLocalExperimental() const {
    return mask_field(*this, kFieldAttackLocalExperimental);
}
// A bit set in several of the four masks counts once: 1 in one field and 16777216 in another give
// 16777217. Grouped attacks are not looked at here.
AttackType Request::AttackTypeCombined() const {
    return AttackTypeGlobal() | AttackTypeGlobalExperimental() | AttackTypeLocal() |
           AttackTypeLocalExperimental();
}

// Names from the mask come first, then those of the grouped attacks in list order. Nothing removes
// duplicates, so a type present in both places is listed twice. An unknown filter gives an empty
// list.
std::vector<std::string> Request::AttacksV2Names(std::string_view filter) const {
    std::vector<std::string> out;
    bool all = filter == "all", exp = filter == "experimental", not_exp = filter == "not_experimental";
    if (!all && !exp && !not_exp) return out;
    // Only the two global masks take part; the local ones do not affect the result.
    AttackType mask = all ? AttackTypeGlobal() | AttackTypeGlobalExperimental()
                          : exp ? AttackTypeGlobalExperimental() : AttackTypeGlobal();
    append_mask_names(mask, &out);
    // items that are not lists beginning with an unsigned type number name nothing
    ValuePtr grouped = Field(kFieldGroupedAttacks);
    if (!IsKind(grouped, Kind::List)) return out;
    for (const ValuePtr& item : grouped->items) {
        if (!IsKind(item, Kind::List) || item->items.size() < 2 || !IsKind(item->items[0], Kind::Uint))
            continue;
        // Numbers above INT64_MAX are dropped before the cast, which would otherwise hand
        // AttackByID a negative number.
        if (item->items[0]->u > INT64_MAX) continue;
        const AttackInfo* a = AttackByID(static_cast<int64_t>(item->items[0]->u));
        if (!a) continue;
        const ValuePtr& flag = item->items[1];
        // Only an unsigned 1 marks the item experimental; nil, another number or another kind
        // counts as not experimental.
        bool experimental = IsKind(flag, Kind::Uint) && flag->u == 1;
        if (all || (exp && experimental) || (not_exp && !experimental)) out.emplace_back(a->Name);
    }
    return out;
}

// Fields 29 and 31 exist from version 11 on; on older requests these edits
// change nothing.
void Request::ClearGroupedAttacks() const { SetField(kFieldGroupedAttacks, MakeList()); }

// Builds a new list from the current members followed by the new ones and puts it in the field, so
// the old list node keeps its length for anyone still holding it. The member nodes themselves are
// shared, not cloned. A current value that is not a list is replaced as if it were empty.
void Request::AddGroupedAttacks(const std::vector<ValuePtr>& items) const {
    if (kFieldGroupedAttacks >= FieldCount()) return;
    ValuePtr cur = Field(kFieldGroupedAttacks);
    std::vector<ValuePtr> all = IsKind(cur, Kind::List) ? cur->items : std::vector<ValuePtr>{};
    all.insert(all.end(), items.begin(), items.end());
    SetField(kFieldGroupedAttacks, MakeList(std::move(all)));
}

// The clear and the mask are written before the point is converted, so when the conversion fails
// the error is returned with both edits already made and no item added.
Error Request::AddCredStuffAttack(const sreq::Point& point, bool clear) const {
    if (clear) ClearGroupedAttacks();
    // This replaces the whole local mask with bit 24 (16777216) instead of adding the bit to those
    // already there.
    SetField(kFieldAttackLocal, MakeUint(AttackType{1} << kAttackCredentialStuffing));
    auto [stream, err] = point.ToMsgPackFormat();
    if (err) return Errorf("serializedrequest: add cred stuff attack: %w", err);
    ValuePtr vector = MakeList({stream, MakeFloat64(0.0), MakeFloat64(0.0), MakeStr("***"), MakeNil(),
                                MakeMap(), MakeList(), MakeInt(1), MakeInt(0)});
    // The item is [24, 0, [vector]]. AttacksV2Names reads the second member as the experimental
    // flag, so with 0 the name appears under "all" and "not_experimental".
    AddGroupedAttacks({MakeList({MakeUint(kAttackCredentialStuffing), MakeUint(0), MakeList({vector})})});
    return {};
}

// A missing or nil field gives an empty list without error, and nil items are skipped. Any other
// malformed item fails the whole call, and the values read before it are not returned.
Result<std::vector<CredStuffValue>> Request::CredStuffData() const {
    std::vector<CredStuffValue> out;
    if (FieldCount() <= kFieldCredStuff) return {out, {}};
    ValuePtr v = Field(kFieldCredStuff);
    if (IsAbsent(v)) return {out, {}};
    auto fail = [](Error e) { return Result<std::vector<CredStuffValue>>{{}, std::move(e)}; };
    if (!IsKind(v, Kind::List))
        return fail(Errorf("serializedrequest: credstuff: invalid type, expected %T, got %T", KindName(Kind::List), KindName(v)));
    for (const ValuePtr& item : v->items) {
        if (IsAbsent(item)) continue;
        if (!IsKind(item, Kind::List))
            return fail(Errorf("serializedrequest: credstuff: invalid type, expected %T, got %T", KindName(Kind::List),
                               KindName(item)));
        // The length is checked before the members are indexed below: point, hash, type number.
        if (item->items.size() != 3)
            return fail(Errorf("serializedrequest: credstuff: invalid length: %v", item->items.size()));
        const auto& m = item->items;
        if (!IsKind(m[0], Kind::List))
            return fail(Errorf("serializedrequest: credstuff: invalid point type, expected %T, got %T", KindName(Kind::List),
                               KindName(m[0])));
        auto [p, perr] = ParsePoint(m[0]);
        if (perr) return fail(Errorf("serializedrequest: credstuff: %w", perr));
        if (!IsKind(m[1], Kind::Str))
            return fail(Errorf("serializedrequest: credstuff: invalid hash type, expected %T, got %T", "string",
                               KindName(m[1])));
        if (!IsKind(m[2], Kind::Uint))
            return fail(Errorf("serializedrequest: credstuff: invalid type type, expected %T, got %T", "uint64",
                               KindName(m[2])));
        out.push_back({std::move(p), m[1]->s, m[2]->u});
    }
    return {std::move(out), {}};
}

// Follows the same rules as CredStuffData for missing fields, nil items and malformed ones, but
// here the last two members are both texts.
Result<std::vector<ResponsePoint>> Request::ResponsePoints() const {
    std::vector<ResponsePoint> out;
    if (FieldCount() <= kFieldResponsePoints) return {out, {}};
    ValuePtr v = Field(kFieldResponsePoints);
    if (IsAbsent(v)) return {out, {}};
    auto fail = [](Error e) { return Result<std::vector<ResponsePoint>>{{}, std::move(e)}; };
    if (!IsKind(v, Kind::List))
        return fail(Errorf("serializedrequest: response_points: invalid type, expected %T, got %T", KindName(Kind::List),
                           KindName(v)));
    for (const ValuePtr& item : v->items) {
        if (IsAbsent(item)) continue;
        if (!IsKind(item, Kind::List))
            return fail(Errorf("serializedrequest: response_points: invalid type, expected %T, got %T", KindName(Kind::List),
                               KindName(item)));
        if (item->items.size() != 3)
            return fail(Errorf("serializedrequest: response_points: invalid responsePoint length: %v",
                               item->items.size()));
        const auto& m = item->items;
        if (!IsKind(m[0], Kind::List))
            return fail(Errorf("serializedrequest: response_points: invalid point type, expected %T, got %T",
                               KindName(Kind::List), KindName(m[0])));
        auto [p, perr] = ParsePoint(m[0]);
        if (perr) return fail(Errorf("serializedrequest: response_points: %w", perr));
        if (!IsKind(m[1], Kind::Str))
            return fail(Errorf("serializedrequest: response_points: invalid sensitive type, expected %T, got %T",
                               "string", KindName(m[1])));
        if (!IsKind(m[2], Kind::Str))
            return fail(Errorf("serializedrequest: response_points: invalid value type, expected %T, got %T",
                               "string", KindName(m[2])));
        // The marker must match exactly; any other text is accepted and gives Sensitive as false.
        out.push_back({std::move(p), sensitive_marker(m[1]->s), m[2]->s});
    }
    return {std::move(out), {}};
}

// No session is nullopt without error: a missing field, nil or an empty list.
Result<std::optional<SessionInfo>> Request::GetSessionInfo() const {
    if (FieldCount() <= kFieldSession) return {std::nullopt, {}};
    ValuePtr v = Field(kFieldSession);
    if (IsAbsent(v)) return {std::nullopt, {}};
    auto fail = [](const char* msg) { return Result<std::optional<SessionInfo>>{std::nullopt, Error(msg)}; };
    if (!IsKind(v, Kind::List)) return fail("serializedrequest: session: invalid values");
    // Must come before the count check, which would turn an empty list into an error.
    if (v->items.empty()) return {std::nullopt, {}};
    const auto& m = v->items;
    if (m.size() != 3) return fail("serializedrequest: session: invalid value count");
    if (!IsKind(m[0], Kind::Uint)) return fail("serializedrequest: session: invalid rule_id");
    if (!IsKind(m[1], Kind::Str)) return fail("serializedrequest: session: invalid hash");
    if (!IsKind(m[2], Kind::List)) return fail("serializedrequest: session: invalid points");
    SessionInfo info{m[0]->u, m[1]->s, {}};
    // A nil point is an error here, unlike the nil items the two list readers skip. An empty list
    // of points is accepted.
    for (const ValuePtr& pv : m[2]->items) {
        if (!IsKind(pv, Kind::List)) return fail("serializedrequest: session: invalid point");
        auto [p, perr] = ParsePoint(pv);
        if (perr) return {std::nullopt, Errorf("serializedrequest: invalid point: %w", perr)};
        info.Points.push_back(std::move(p));
    }
    return {std::move(info), {}};
}

std::string SessionInfo::String() const {
    std::string points = "[";
    // Points are separated by single spaces inside one outer pair of brackets, as in [[header
    // HOST] [header COOKIE]]; no points give [].
    for (size_t k = 0; k < Points.size(); k++) points += (k ? " " : "") + Points[k].String();
    points += "]";
    return jorvane::svc::Format("{RuleID: %d; SessionHash: %x; Points: %v}", {RuleID, std::string_view(Hash), points});
}

}  // namespace sreq
